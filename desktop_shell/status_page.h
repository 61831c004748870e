// The status page that stands in for the dashboard while it is not available: a heading and
// a paragraph on the application's dark background. Every inserted text is escaped, so an
// error description (a file name, a system message) shows as text and never as markup.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::shell {

// `text` with &, <, >, " and ' replaced by their character references.
std::string html_escaped(std::string_view text);

// The page with `title` as its heading and `message` as its paragraph; a non-empty `note`
// follows the message as a paragraph of its own (the log hint of a failed start).
std::string status_page_html(std::string_view title, std::string_view message, std::string_view note = {});

}  // namespace tavrin::shell
