// The agent office's web face: `register_zelvan` builds the one `AgentControl`, installs the
// office's local guard and registers the routes under "/zelvan-api/" (state, snapshot, chat,
// request decisions and the trade-event stream).
//
// Guards: every "/zelvan-api/" path passes the desktop session guard (registered first, by the
// web application) and then the office's own header guard: a loopback peer, a Host that names
// 127.0.0.1, localhost or [::1], and no Origin but our own.
//
// Trade events: each stream sends the journal trades that appear while it is open. The journal
// is read through one `OfficeTradeFeed` shared by every stream: a file is read again only when
// its modification time, size or identity changed, and the eligible rows with their identities
// are built once per change for all streams, so an idle stream costs two file-status calls a
// second.
//
// Thread-safety: the routes run on many request threads; the office is thread-safe itself. The
// feed's `lock_` is held across a journal read (so one read serves every stream) and is taken
// before the storage lock (platform/lock_order.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_team/agent_office.h"
#include "dashboard_server/http_types.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class Runtime;
class Storage;
class StreamAllowance;

inline constexpr std::string_view OFFICE_LOCAL_ONLY = "Local workspace only";
inline constexpr std::string_view OFFICE_CROSS_ORIGIN = "Cross-origin requests rejected";
inline constexpr std::string_view OFFICE_RESERVE_REFUSED = "Allowance must exceed the exit reserve";

// One journal state of an account: its eligible trades as office events, in journal order,
// with their identities. A revision made from rows appended to the account's file extends the
// one before it (`base`) instead of copying it.
struct OfficeTradeRevision {
  std::shared_ptr<const OfficeTradeRevision> base;
  std::vector<std::pair<std::string, Json>> events;  // (identity, office trade event), after base's
  std::unordered_set<std::string> identities;        // of `events`
  size_t depth = 0;                                  // length of the base chain

  bool contains(const std::string& identity) const;
  // Every event of the revision, base's first.
  void for_each(const std::function<void(const std::string&, const Json&)>& fn) const;
};

// The journal reader of the trade-event streams.
class OfficeTradeFeed {
 public:
  // `read` gives an account's journal rows ("paper" or "live"); it may raise (an unreadable
  // file). `files` names the files whose changes make a new revision of that account, the
  // account's own journal last: when only that one changed and its new text is its old text
  // with rows spliced in before the closing bracket (the journal's append), only those rows
  // are parsed.
  using Reader = std::function<Json(const std::string& account)>;
  using Files = std::function<std::vector<std::string>(const std::string& account)>;
  OfficeTradeFeed(Reader read, Files files);

  // The account's current revision; the same object while its files are unchanged. Raises what
  // the reader raises (the caller keeps its previous revision then).
  std::shared_ptr<const OfficeTradeRevision> current(const std::string& account);
  // How many times the journal changed and was read (appended rows or whole), and how many of
  // those reads were whole.
  int64_t reads() const;
  int64_t full_reads() const;

 private:
  struct FileStamp {
    bool present = false;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    std::vector<FileStamp> stamps;
    std::shared_ptr<const OfficeTradeRevision> revision;
    std::string own_text;  // the account's own file as the revision read it
  };
  std::vector<FileStamp> stamps(const std::vector<std::string>& files) const;
  // The revision of rows appended since `entry`, or null when the change is not an append.
  std::shared_ptr<const OfficeTradeRevision> appended(const Entry& entry, const std::vector<FileStamp>& now,
                                                      const std::string& own_text,
                                                      const std::string& account) const;

  Reader read_;
  Files files_;
  mutable std::mutex lock_;
  // State below is guarded by lock_.
  std::map<std::string, Entry> cache_;
  int64_t reads_ = 0;
  int64_t full_reads_ = 0;
};

// The eligible journal rows of `account` as a revision: OPEN and CLOSE rows, and on any account
// but "paper" only confirmed ones.
OfficeTradeRevision office_trade_revision(const Json& rows, const std::string& account);

// One stream's memory between passes: the identities of the previous pass.
class OfficeTradeCursor {
 public:
  // The frames to send for `revision` ("data: <event>\n\n" per new eligible row); the first
  // call only remembers the identities and sends nothing.
  std::string frames(const std::shared_ptr<const OfficeTradeRevision>& revision);

 private:
  std::shared_ptr<const OfficeTradeRevision> previous_;
};

// What the office needs of the assembly.
struct ZelvanParts {
  Runtime& runtime;
  web::Router& router;
  // The market service's launchpad stream allowance ("daily_events" changes its limit).
  StreamAllowance& allowance;
  // The settings (the stream's account).
  SettingsGetter settings;
  // The env writer: saves connection values and puts them into the environment store; raises
  // the credential store's error.
  std::function<void(const std::map<std::string, std::string>&)> write_env;
  // The journal rows of an account; may raise.
  OfficeTradeFeed::Reader journal;
  // The journal files of an account, in the data folder.
  OfficeTradeFeed::Files journal_files;
  // Pause between two stream passes, in seconds.
  double stream_interval = 1.0;
};

// The office and its stream feed, kept by the assembly for the life of the process.
class ZelvanOffice {
 public:
  explicit ZelvanOffice(ZelvanParts parts);
  ZelvanOffice(const ZelvanOffice&) = delete;
  ZelvanOffice& operator=(const ZelvanOffice&) = delete;

  AgentControl& control() { return *control_; }
  OfficeTradeFeed& feed() { return feed_; }
  // The approval's apply step: "scan_batch" writes PIPELINE_CANDIDATE_BATCH (read at the next
  // start); "daily_events" must exceed the allowance's reserve, is saved as
  // TAVRIN_PUMP_DAILY_EVENTS and becomes the allowance's limit at once.
  void apply(const std::string& key, int64_t value);

  web::Reply state() const;
  web::Reply snapshot(const web::Request& request);
  web::Reply chat(const web::Request& request);
  web::Reply decide(const web::Request& request);
  web::Reply trade_events();

 private:
  void stream(web::StreamSink& sink, const std::string& account);

  ZelvanParts parts_;
  OfficeTradeFeed feed_;
  std::unique_ptr<AgentControl> control_;
};

// The office's header guard; answers only for paths under "/zelvan-api/".
std::optional<web::Reply> zelvan_local_guard(const web::Request& request);

// Builds the office and registers its guard and routes on `parts.router`.
std::unique_ptr<ZelvanOffice> register_zelvan(ZelvanParts parts);

}  // namespace tavrin
