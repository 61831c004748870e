/*
 * Keeps a project folder's connection secrets in the system's secret store, and its ordinary
 * settings in environment files beside them. `load` reads the store entry for the folder, moves
 * secrets still found in ".env" or "e.env" into it, removes them from the files and hands the
 * merged values to the environment. `save` splits new values by `is_secret_key`, sends secrets
 * through `_put` and ordinary values through `_rewrite`, and updates the environment last. Both
 * hold `lock_` throughout the work on store and files. A secret is deleted from a file only after
 * the store has returned the same payload, so an interrupted move leaves it in at least one place.
 */
#include "dashboard_server/desktop_credentials.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "dashboard_server/env_files.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/secret_store.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ITEM_LABEL = "Tavrin connections";

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  // Decodes UTF-8 so that non-ASCII characters become \uXXXX (pairs beyond the BMP).
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = c;
    std::size_t length = 1;
    if (c >= 0x80) {
      length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
      for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    i += length;
    char buffer[16];
    auto unicode = [&](uint32_t unit) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
      out += buffer;
    };
    // The `continue` in these cases goes on with the enclosing loop, so a short escape skips the
    // general handling below.
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (code < 0x20 || (code >= 0x7F && code < 0x10000)) {
      unicode(code);
    } else if (code >= 0x10000) {
      // Splits a code beyond the BMP into a surrogate pair: 0x1F600 leaves 0xF600, whose upper
      // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      code -= 0x10000;
      unicode(0xD800 + (code >> 10));
      unicode(0xDC00 + (code & 0x3FF));
    } else {
      out.push_back(static_cast<char>(code));
    }
  }
  out.push_back('"');
}

// NUL counts as a break too. The explicit length 3 is needed, since a plain C string would end
// before the NUL and drop it from the set.
bool credential_has_line_break(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// NAME="value", with \ and " escaped as the environment-file reader unescapes them.
std::string quoted_line(const std::string& name, const std::string& value) {
  std::string line = name + "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      line.push_back('\\');
    }
    line.push_back(c);
  }
  line += "\"";
  return line;
}

// The variable name of an environment-file line, or "" for blanks, comments and others.
std::string line_name(std::string_view line) {
  std::string_view text = trim_blanks(line);
  if (text.empty() || text.front() == '#') {
    return {};
  }
  // The prefix is skipped so that `export A = 1` and `A=1` both yield "A", and a rewrite finds
  // either form.
  if (text.starts_with("export ")) {
    text = trim_blanks(text.substr(7));
  }
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return {};
  }
  return std::string(trim_blanks(text.substr(0, eq)));
}

[[noreturn]] void fail_errno(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.filename().string());
}

// Collects the non-empty secrets from both files. "e.env" is read second, so its value wins when
// both files name the same key.
SecretMap legacy_secrets(const fs::path& root, const SecretMap& stored) {
  SecretMap found;
  for (const char* name : {".env", "e.env"}) {
    const fs::path file = root / name;
    std::error_code error;
    if (!fs::exists(file, error)) {
      continue;
    }
    for (const auto& [key, value] : read_env_file(file)) {
      if (!is_secret_key(key) || value.empty()) {
        continue;
      }
      // The public RPC address is no secret, so by itself it stays in the file. Once the store
      // holds this key the line is collected after all; the stored value still wins in
      // `load_locked`, and the line is then removed.
      if (key == "SOLANA_RPC_URL" && value == PUBLIC_RPC_URL && !stored.contains(key)) {
        continue;
      }
      found[key] = value;
    }
  }
  return found;
}

}  // namespace

bool is_secret_key(std::string_view name) noexcept {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), name) != SECRET_KEYS.end();
}

std::string secret_payload_text(const SecretMap& secrets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : secrets) {
    if (!first) {
      out += ", ";
    }
    first = false;
    append_escaped(out, name);
    out += ": ";
    append_escaped(out, value);
  }
  out += "}";
  return out;
}

DesktopCredentials::DesktopCredentials(SecretStore* store, EnvStore& env) : store_(store), env_(env) {}

SecretStore& DesktopCredentials::_backend() {
  if (store_ == nullptr) {
    throw CredentialError(std::string(NO_STORE_TEXT));
  }
  return *store_;
}

// Derives the store's account name from the folder: the SHA-256 of its resolved path as 64 hex
// digits. Resolving first lets a relative path or a symlink reach the same entry as the full path.
// A folder that is moved gets another identity, and its earlier entry is not found under it.
std::string DesktopCredentials::_identity(const fs::path& root) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(root, error), error);
  if (resolved.empty()) {
    resolved = fs::absolute(root);
  }
  const std::string text = resolved.string();
  // `sodium_init` returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  if (sodium_init() < 0) {
    throw CredentialError(std::string(STORE_UNAVAILABLE_TEXT));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0x0F]);
  }
  return out;
}

// An absent entry gives an empty map, while an unreadable one raises. The two must stay distinct:
// callers merge into this map and write the whole back, so a failure taken for "empty" would erase
// the stored secrets.
SecretMap DesktopCredentials::_read(const fs::path& root) {
  SecretStore& store = _backend();
  std::optional<std::string> payload;
  try {
    payload = store.read(CREDENTIAL_SERVICE, _identity(root));
  } catch (const std::exception&) {
    throw CredentialError(std::string(READ_FAILED_TEXT));
  }
  SecretMap out;
  if (!payload) {
    return out;
  }
  Json parsed;
  try {
    parsed = Json::parse(*payload);
  } catch (const std::exception&) {
    throw CredentialError(std::string(READ_FAILED_TEXT));
  }
  if (!parsed.is_object()) {
    throw CredentialError(std::string(READ_FAILED_TEXT));
  }
  for (const auto& [name, value] : parsed.items()) {
    // One unknown name or non-string value rejects the whole entry. A key taken out of
    // `SECRET_KEYS` therefore makes entries that still contain it unreadable.
    if (!is_secret_key(name) || !value.is_string()) {
      throw CredentialError(std::string(READ_FAILED_TEXT));
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

// Replaces the whole entry, so `secrets` must hold every value to keep, not just the changed ones.
// The payload is read back and compared before the caller may delete any other copy.
void DesktopCredentials::_put(const fs::path& root, const SecretMap& secrets) {
  SecretStore& store = _backend();
  const std::string payload = secret_payload_text(secrets);
  try {
    const std::string account = _identity(root);
    store.write(CREDENTIAL_SERVICE, account, ITEM_LABEL, payload);
    const std::optional<std::string> back = store.read(CREDENTIAL_SERVICE, account);
    if (!back || *back != payload) {
      throw CredentialError(std::string(PUT_FAILED_TEXT));
    }
  } catch (const std::exception&) {
    throw CredentialError(std::string(PUT_FAILED_TEXT));
  }
}

// Rewrites `file` through a temporary one, creating it if absent. With the lines A=1, # x, A=2,
// B=3, a `set` of A=9 and C=5 and a `remove` of B, the result is A="9", # x, C="5". Other lines
// keep their text and order; a name in both arguments is removed.
void DesktopCredentials::_rewrite(const fs::path& file, const std::map<std::string, std::string>& set,
                                  const std::set<std::string>& remove) {
  for (const auto& [name, value] : set) {
    if (credential_has_line_break(name) || credential_has_line_break(value) ||
        name.find('=') != std::string::npos) {
      throw std::invalid_argument("An environment value must stay on one line.");
    }
  }
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  fs::create_directories(folder);
  // The temporary file sits in the target's folder because `rename` replaces a file atomically
  // only within one file system.
  std::string pattern = (folder / ".tavrin-config-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    fail_errno("Cannot create a temporary file beside", file);
  }
  const fs::path temp(name.data());
  // Removes the temporary file on every path that does not rename it.
  struct TempGuard {
    const fs::path& path;
    int fd;
    bool done = false;
    ~TempGuard() {
      if (fd >= 0) {
        ::close(fd);
      }
      if (!done) {
        ::unlink(path.c_str());
      }
    }
  } guard{temp, fd};
  if (::fchmod(fd, 0600) != 0) {
    fail_errno("Cannot protect", temp);
  }

  std::string current;
  {
    std::error_code error;
    if (fs::exists(file, error)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        fail_errno("Cannot read", file);
      }
      current.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  std::string text;
  std::set<std::string> written;
  std::istringstream lines(current);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string key = line_name(line);
    if (!key.empty() && remove.contains(key)) {
      continue;
    }
    if (const auto it = set.find(key); !key.empty() && it != set.end()) {
      // A later duplicate of a written name would only shadow nothing; it goes.
      if (written.insert(key).second) {
        text += quoted_line(key, it->second) + "\n";
      }
      continue;
    }
    text += line + "\n";
  }
  for (const auto& [key, value] : set) {
    if (!written.contains(key) && !remove.contains(key)) {
      text += quoted_line(key, value) + "\n";
    }
  }

  std::size_t done = 0;
  // `write` may take only part of the text or be interrupted by a signal, so the loop continues
  // from the bytes already written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno("Cannot write", temp);
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents are flushed before the rename, so that a crash cannot leave the final name
  // pointing at incomplete data.
  if (::fsync(fd) != 0) {
    fail_errno("Cannot flush", temp);
  }
  ::close(guard.fd);
  // Marks the descriptor as closed, so the guard does not close a number that another thread may
  // have been given since.
  guard.fd = -1;
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    fail_errno("Cannot replace", file);
  }
  guard.done = true;
  // Flushing the folder makes the rename itself durable. This is best effort: the new file is
  // already in place, so a failure is ignored.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void DesktopCredentials::load(const fs::path& root) {
  std::lock_guard lock(lock_);
  load_locked(root);
}

// Expects `lock_` to be held by the caller.
void DesktopCredentials::load_locked(const fs::path& root) {
  if (store_ == nullptr) {
    return;  // no secret store on this system: nothing to load or move
  }
  const SecretMap stored = _read(root);
  const SecretMap legacy = legacy_secrets(root, stored);
  SecretMap merged = legacy;
  // Stored values override those from the files, so an old line put back into ".env" cannot undo a
  // newer saved secret.
  for (const auto& [name, value] : stored) {
    merged[name] = value;
  }
  if (!legacy.empty()) {
    // Only after the store holds them, read back and equal, do they leave the files.
    _put(root, merged);
    try {
      for (const char* name : {".env", "e.env"}) {
        const fs::path file = root / name;
        std::error_code error;
        if (!fs::exists(file, error)) {
          continue;
        }
        std::set<std::string> drop;
        for (const auto& [key, value] : read_env_file(file)) {
          if (merged.contains(key)) {
            drop.insert(key);
          }
        }
        if (!drop.empty()) {
          _rewrite(file, {}, drop);
        }
      }
    } catch (const std::exception&) {
      throw CredentialError(std::string(CLEANUP_FAILED_TEXT));
    }
  }
  // Reached only when store and files are settled; any exception above leaves the environment as
  // it was.
  for (const auto& [name, value] : merged) {
    env_.set(name, value);
  }
}

void DesktopCredentials::save(const fs::path& root, const std::map<std::string, std::string>& values) {
  // Checked before anything is touched, so a rejected value leaves store, files and environment
  // unchanged.
  for (const auto& [name, value] : values) {
    if (credential_has_line_break(name) || credential_has_line_break(value)) {
      throw ValueError("Connection values must stay on one line. Nothing was saved.");
    }
  }
  std::lock_guard lock(lock_);
  std::map<std::string, std::string> ordinary;
  SecretMap secrets;
  for (const auto& [name, value] : values) {
    if (is_secret_key(name)) {
      secrets[name] = value;
    } else {
      ordinary[name] = value;
    }
  }
  if (!secrets.empty()) {
    // Raises when there is no store, which `load_locked` would pass over quietly. Saving only
    // ordinary values needs no store and skips this block.
    _backend();
    load_locked(root);
    // Read again because `load_locked` may just have added secrets from the files; the new values
    // are then laid over the complete set.
    SecretMap payload = _read(root);
    for (const auto& [name, value] : secrets) {
      payload[name] = value;
    }
    _put(root, payload);
  }
  try {
    std::set<std::string> drop;
    for (const auto& [name, value] : secrets) {
      drop.insert(name);
    }
    // The saved secrets' names are dropped here as well, since `load_locked` can leave lines
    // behind: a public SOLANA_RPC_URL stays after loading and goes once a private one is saved.
    _rewrite(root / "e.env", ordinary, drop);
    const fs::path legacy = root / ".env";
    std::error_code error;
    if (!secrets.empty() && fs::exists(legacy, error)) {
      std::set<std::string> present;
      for (const auto& [key, value] : read_env_file(legacy)) {
        if (secrets.contains(key)) {
          present.insert(key);
        }
      }
      // ".env" is rewritten only when it names a saved secret; ordinary values go to "e.env"
      // alone.
      if (!present.empty()) {
        _rewrite(legacy, {}, present);
      }
    }
  } catch (const std::exception&) {
    throw CredentialError(std::string(SAVE_FILES_FAILED_TEXT));
  }
  for (const auto& [name, value] : values) {
    env_.set(name, value);
  }
}

}  // namespace tavrin
