// A small interface folder on disk for web shell tests: the two templates, the dashboard
// bundle and the setup and helius-data files, each with recognisable content.
// Not thread-safe to build; read-only afterwards.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tavrin::kit {

// Makes a uniquely named folder under the system's temporary path, fills it with short
// recognisable files and deletes the whole tree when the object goes. Every file goes through
// `write`, both in the constructor and in `add_bundle_files`, so a test can add or replace files
// for as long as the object lives. The path from `root()` stops existing once the object is
// destroyed.
class InterfaceFolder {
 public:
  InterfaceFolder() : root_(make_root()) {
    // The two templates spell the placeholder differently, with and without spaces inside the
    // braces, so both spellings are on disk.
    write("templates/react.html",
          "<!doctype html><html><head><meta name=\"rev\" content=\"{{ client_revision }}\"></head>"
          "<body><div id=\"root\"></div></body></html>");
    write("templates/index.html", "<html><body data-rev=\"{{client_revision}}\">classic</body></html>");
    write("static/react/app.js", "console.log('app');");
    write("static/react/app.css", "body{margin:0}");
    write("static/react/tavrin-setup.js", "/* setup */");
    write("static/react/tavrin-setup.css", "/* setup css */");
    write("static/react/helius-data.js", "/* helius */");
    write("static/react/helius-data.css", "/* helius css */");
    write("static/react/page.html", "<html><body>static page</body></html>");
  }
  ~InterfaceFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed delete from throwing out of the destructor, which
    // would end the process.
    std::filesystem::remove_all(root_, ignored);
  }
  InterfaceFolder(const InterfaceFolder&) = delete;
  InterfaceFolder& operator=(const InterfaceFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Adds the rest of a packaged bundle: the office scene and chart scripts, the font and the
  // four sounds.
  void add_bundle_files() const {
    for (const char* name : {"static/zelvan-adapter.js", "static/zelvan-scene.js", "static/zelvan-office-art.js",
                             "static/lightweight-charts.js", "static/fonts/Rajdhani-Regular.ttf",
                             "static/sounds/tavrin-buy.mp3", "static/sounds/tavrin-sell.mp3",
                             "static/sounds/prioritizing.mp3", "static/sounds/update.mp3"}) {
      // Each file holds its own path, such as "bundle:static/sounds/update.mp3", so a served body
      // shows which file it came from.
      write(name, std::string("bundle:") + name);
    }
    // Replaces the constructor's template: this one has no revision placeholder and links the
    // script and stylesheet by their /static/ addresses.
    write("templates/react.html",
          "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/static/react/app.css\"></head>"
          "<body><div id=\"root\"></div><script type=\"module\" src=\"/static/react/app.js\"></script></body></html>");
  }

  void write(const std::string& relative, const std::string& content) const {
    // `relative` must not start with "/", because joining an absolute path would drop `root_`.
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  // Takes a file or a whole folder; a path that does not exist is no error.
  void remove(const std::string& relative) const { std::filesystem::remove_all(root_ / relative); }

 private:
  static std::filesystem::path make_root() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-ui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    // Resolves symbolic links, so `root()` compares equal to paths that other code has made
    // canonical.
    return std::filesystem::canonical(pattern);
  }

  std::filesystem::path root_;
};

}  // namespace tavrin::kit
