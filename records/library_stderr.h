#pragma once

namespace velquist {

// libxlsxwriter prints its own complaints to standard error ("[ERROR]..." lines) before it
// returns the error code that the export turns into its message. While one of these objects
// lives, what the process writes to file descriptor 2 is held in memory; when the last one ends,
// fd 2 is put back and everything held is passed on except those "[ERROR]" lines. What other
// threads write meanwhile is delayed, never lost. Any thread; lifetimes may overlap.
class LibraryErrorFilter {
  public:
    LibraryErrorFilter();
    ~LibraryErrorFilter();
    LibraryErrorFilter(const LibraryErrorFilter&) = delete;
    LibraryErrorFilter& operator=(const LibraryErrorFilter&) = delete;
};

}  // namespace velquist
