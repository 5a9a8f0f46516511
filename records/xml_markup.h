#pragma once

// A quick walk over the markup of an XML part before it is parsed. orcus' parser reads past the
// end of its buffer when a part ends inside a tag ("<a/", an attribute value holding an entity),
// when an '&' has no ';' right after its name (it looks for one out of the attribute value and
// beyond), and on control characters; it asserts on character references beyond Unicode. Such a
// part is refused here first: the walk checks the lexical shape of tags, attributes and
// references, not the nesting of elements, which orcus checks safely. It also counts one
// element, so that a part can be refused for its number of items before a single item is built.
// Not part of the records interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace velquist::import_detail {

struct MarkupWalk {
    std::string problem;      // empty when every tag, comment and section is closed
    std::size_t counted = 0;  // start tags of the counted element, with any prefix
};

MarkupWalk WalkMarkup(std::string_view xml, std::string_view countedElement = {});

// A parser's message made safe to show: printable ASCII only.
std::string PrintableAscii(std::string_view text);

}  // namespace velquist::import_detail
