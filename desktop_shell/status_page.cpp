/*
 * Assembles a whole HTML page as one string: fixed markup and style go in as they are, while each
 * text from the caller passes through html_escaped first.
 */
#include "desktop_shell/status_page.h"

namespace tavrin::shell {

namespace {

constexpr std::string_view BODY_STYLE =
    "background:#020d0b;color:#9fffe3;font-family:Menlo,monospace;display:flex;align-items:center;"
    "justify-content:center;height:95vh;text-align:center";

}  // namespace

// Each input character is looked at once and the output is not rescanned, so the ampersand of a
// reference just written is not escaped again.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string status_page_html(std::string_view title, std::string_view message, std::string_view note) {
  std::string page = "<html><body style=\"";
  page += BODY_STYLE;
  page += "\"><div><h1>";
  page += html_escaped(title);
  page += "</h1><p>";
  page += html_escaped(message);
  if (!note.empty()) {
    page += "<p>";
    page += html_escaped(note);
    page += "</p>";
  }
  page += "</p></div></body></html>";
  return page;
}

}  // namespace tavrin::shell
