// The private environment files of the data folder ("e.env", the legacy ".env",
// ".env.example"): NAME=value lines, read into the environment store without overriding what
// is set, and the crash-safe private file write the launcher seeds them with.
// Pure functions over files; thread-safe as the file system is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

class EnvStore;

// The NAME=value pairs of an environment file, in file order. Blank lines, comments ("#")
// and lines without "=" or with an empty name are skipped; an "export " prefix is dropped;
// a value in matching single or double quotes loses them (\" and \\ inside double quotes
// are unescaped); an unquoted value is trimmed. A missing or unreadable file gives none.
std::vector<std::pair<std::string, std::string>> read_env_file(const std::filesystem::path& file);

// Sets every pair of `file` whose name is not yet present in `env`. Returns how many were set.
int load_env_file(EnvStore& env, const std::filesystem::path& file);

// Fills variables that are missing, empty or only white space: the non-empty values of
// `legacy` overlaid by those of `primary` (so `primary` wins), trimmed.
void fill_empty_from_files(EnvStore& env, const std::filesystem::path& primary, const std::filesystem::path& legacy);

// Replaces `file` whole with `text` through a temporary file in the same folder that is
// written, flushed to disk and renamed over it, created with `mode`; a process killed at any
// moment leaves the old file or the new one. Raises std::system_error on failure.
void write_private_file(const std::filesystem::path& file, std::string_view text, unsigned mode = 0600);

// Removes the temporary files that a write of `file` left behind when the process was killed
// before its rename ("." + the file's name + ".tmp-" + a process id). Returns the names removed.
std::vector<std::string> remove_private_write_leftovers(const std::filesystem::path& file);

}  // namespace tavrin
