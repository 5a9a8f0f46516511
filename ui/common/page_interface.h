#pragma once

// What the main window asks of its pages, without knowing their classes.

namespace velquist::ui {

// A page with query runs of its own. While its run goes (a stop may be pending) a query counts
// as busy, even in the moment between the run's end and the engine's finished flag.
class QueryRunPage {
  public:
    virtual ~QueryRunPage() = default;
    virtual bool queryRunActive() const = 0;
};

}  // namespace velquist::ui
