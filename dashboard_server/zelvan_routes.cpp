/*
 * Serves the agent office over HTTP and streams newly journaled trades to each open page as
 * server-sent events. The handlers pass request bodies to the agent control and turn value errors
 * into 400 replies. A stream loops on its own thread: the shared feed gives the account's current
 * revision, reused while the file stamps are unchanged, and the stream's cursor compares it with
 * the one before and writes out the new rows. Revisions are not altered once shared and link to
 * their predecessors, so an append costs little to build and to compare. The handlers refer to the
 * office, so it must outlive the router's calls.
 */
#include "dashboard_server/zelvan_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "market_data/market_interfaces.h"
#include "platform/errors.h"
#include "platform/runtime.h"
#include "platform/state_json.h"

namespace tavrin {

namespace {

constexpr std::string_view OFFICE_PREFIX = "/zelvan-api/";

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

web::Reply error_reply(const std::string& text, int status) {
  return web::Reply::json(Json{{"error", text}}, status);
}

// Null covers both a non-object and an absent key, so callers need no type check first; a key
// holding JSON null still gives a pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A journal value as the identity's text: strings as they are, absent as "None".
std::string identity_text(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return "None";
  }
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// Empty text, zero, false and empty containers count as absent, so a row with a signature of ""
// falls through to its next key.
bool truthy(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return false;
  }
  if (value->is_string()) {
    return !value->get<std::string>().empty();
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  if (value->is_number()) {
    return value->get<double>() != 0.0;
  }
  return !value->empty();
}

// The host name of a Host header: "[::1]" of "[::1]:51874", "localhost" of "localhost:51874".
std::string host_name(const std::string& host) {
  // An IPv6 address has colons of its own, so a bracketed one is cut at the bracket. Without a
  // closing bracket the text comes back whole and matches none of the guard's names.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

// Sleeps `seconds` in short steps; false once the server stops.
bool pause(const web::StreamSink& sink, double seconds) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  while (!sink.stopping()) {
    const Steady::time_point now = Steady::now();
    if (now >= until) {
      return true;
    }
    // Steps of at most 50 ms bound how long a stopping server waits for a sleeping stream; a pause
    // of one second takes about 20 of them.
    std::this_thread::sleep_for(std::min<Steady::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

// Runs a route, answering the office's refusals (value errors) with 400.
template <typename Fn>
web::Reply refusals_as_400(Fn&& fn) {
  try {
    return fn();
  } catch (const ValueError& refusal) {
    return error_reply(refusal.what(), 400);
  }
}

}  // namespace

// ---- trade events -------------------------------------------------------------------------

namespace {

// Appends the eligible rows of `rows` to `revision`.
void add_trade_rows(OfficeTradeRevision& revision, const Json& rows, const std::string& account) {
  if (!rows.is_array()) {
    return;
  }
  static constexpr std::string_view FIELDS[] = {
      "action",  "symbol", "mint",         "timestamp",     "status",   "signature", "trade_id",
      "pnl_usd", "pnl",    "pnl_verified", "estimated_pnl", "strategy", "account"};
  for (const Json& row : rows) {
    const Json* action = member(row, "action");
    if (action == nullptr || (*action != "OPEN" && *action != "CLOSE")) {
      continue;
    }
    if (account != "paper") {
      const Json* status = member(row, "status");
      if (status == nullptr || *status != "confirmed") {
        continue;
      }
    }
    // The identity starts with the first usable value of signature, trade_id and timestamp. A row
    // with signature "", trade_id 7, action "OPEN" and symbol "ABC" becomes "7:OPEN:ABC"; the
    // action keeps the opening and closing rows of one trade id apart.
    const Json* key = member(row, "signature");
    if (!truthy(key)) {
      key = member(row, "trade_id");
    }
    if (!truthy(key)) {
      key = member(row, "timestamp");
    }
    std::string identity =
        identity_text(key) + ":" + identity_text(action) + ":" + identity_text(member(row, "symbol"));
    Json event = Json::object();
    // Each listed field is set, null when the row lacks it, so events share one shape; other
    // journal fields are left out.
    for (std::string_view field : FIELDS) {
      const Json* value = member(row, field);
      event[std::string(field)] = value ? *value : Json();
    }
    // The set takes a copy, so this must come before the move below. Rows with equal identities
    // share one set entry but keep an event each.
    revision.identities.insert(identity);
    revision.events.emplace_back(std::move(identity), std::move(event));
  }
}

// A chain of appends longer than this is copied into one flat revision.
constexpr size_t MAX_REVISION_DEPTH = 32;

// The whole file in one read ("" when it cannot be read).
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};
  }
  // The file was opened at its end, so the position is its size. If the file shrinks before the
  // read, the read falls short and the result is "".
  const std::streamoff size = in.tellg();
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return {};
  }
  return text;
}

}  // namespace

bool OfficeTradeRevision::contains(const std::string& identity) const {
  // Costs one hash lookup per link, which MAX_REVISION_DEPTH bounds.
  for (const OfficeTradeRevision* r = this; r != nullptr; r = r->base.get()) {
    if (r->identities.contains(identity)) {
      return true;
    }
  }
  return false;
}

void OfficeTradeRevision::for_each(const std::function<void(const std::string&, const Json&)>& fn) const {
  if (base) {
    base->for_each(fn);
  }
  for (const auto& [identity, event] : events) {
    fn(identity, event);
  }
}

OfficeTradeRevision office_trade_revision(const Json& rows, const std::string& account) {
  OfficeTradeRevision revision;
  add_trade_rows(revision, rows, account);
  return revision;
}

OfficeTradeFeed::OfficeTradeFeed(Reader read, Files files)
    : read_(std::move(read)), files_(std::move(files)) {}

std::vector<OfficeTradeFeed::FileStamp> OfficeTradeFeed::stamps(const std::vector<std::string>& files) const {
  std::vector<FileStamp> out;
  for (const std::string& file : files) {
    struct stat info {};
    // A file without a status keeps this default stamp, so its appearing or vanishing counts as a
    // change too.
    FileStamp stamp;
    if (::stat(file.c_str(), &info) == 0) {
      stamp = FileStamp{true, static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                        static_cast<int64_t>(info.st_size), static_cast<uint64_t>(info.st_ino)};
    }
    out.push_back(stamp);
  }
  return out;
}

std::shared_ptr<const OfficeTradeRevision> OfficeTradeFeed::appended(const Entry& entry,
                                                                     const std::vector<FileStamp>& now,
                                                                     const std::string& own_text,
                                                                     const std::string& account) const {
  const std::string& old = entry.own_text;
  // An append leaves the other files' stamps alone and repeats the old text up to its closing
  // bracket, where a comma now stands. Old `[{"a":1}]` has 9 characters; new `[{"a":1},{"b":2}]`
  // agrees in the first 8 and has the comma at index 8. An old "[]" is under 3 characters and is
  // read whole, since its first row follows no comma. The empty test must come first, because
  // `now.end() - 1` needs an element.
  if (now.empty() || entry.stamps.size() != now.size() ||
      !std::equal(now.begin(), now.end() - 1, entry.stamps.begin()) || old.size() < 3 || old.back() != ']' ||
      own_text.size() <= old.size() || own_text.back() != ']' || own_text[old.size() - 1] != ',' ||
      own_text.compare(0, old.size() - 1, old, 0, old.size() - 1) != 0) {
    return nullptr;
  }
  Json rows;
  try {
    // The text after that comma already ends with the closing bracket, so only the opening one is
    // added: `[` and `{"b":2}]` in the example above.
    std::string tail = "[";
    tail.append(own_text, old.size(), std::string::npos);
    rows = parse_state_json(tail);
  } catch (const std::exception&) {
    // Null is no failure here: `current` then reads the journal whole.
    return nullptr;
  }
  if (!rows.is_array()) {
    return nullptr;
  }
  Json objects = Json::array();
  for (Json& row : rows) {
    if (row.is_object()) {
      objects.push_back(std::move(row));
    }
  }
  auto next = std::make_shared<OfficeTradeRevision>();
  add_trade_rows(*next, objects, account);
  if (entry.revision->depth + 1 > MAX_REVISION_DEPTH) {
    // The flat copy has no base and depth 0. It no longer links to the revision the cursors hold,
    // so their next pass compares every event by identity.
    auto flat = std::make_shared<OfficeTradeRevision>();
    entry.revision->for_each([&flat](const std::string& identity, const Json& event) {
      flat->identities.insert(identity);
      flat->events.emplace_back(identity, event);
    });
    for (auto& item : next->events) {
      flat->identities.insert(item.first);
      flat->events.push_back(std::move(item));
    }
    return flat;
  }
  // The old revision is linked and left unchanged, because streams may be walking it outside the
  // feed's lock.
  next->base = entry.revision;
  next->depth = entry.revision->depth + 1;
  return next;
}

std::shared_ptr<const OfficeTradeRevision> OfficeTradeFeed::current(const std::string& account) {
  std::lock_guard guard(lock_);
  const std::vector<std::string> files = files_(account);
  // Taken before both reads below and compared again after them, so an entry is kept only with
  // stamps that still match what was read.
  const std::vector<FileStamp> before = stamps(files);
  const auto cached = cache_.find(account);
  if (cached != cache_.end() && cached->second.stamps == before) {
    return cached->second.revision;
  }
  ++reads_;
  // The account's own journal is last in the list. If it cannot be read the text is "", which
  // `appended` turns down, and the reader decides the outcome.
  std::string own_text = files.empty() ? std::string() : file_text(files.back());
  std::shared_ptr<const OfficeTradeRevision> revision;
  if (cached != cache_.end()) {
    revision = appended(cached->second, before, own_text, account);
  }
  if (!revision) {
    ++full_reads_;
    // If the reader raises, the cache entry stays as it was; its stamps differ from the files'
    // present ones, so the next call tries again.
    revision = std::make_shared<const OfficeTradeRevision>(office_trade_revision(read_(account), account));
  }
  // A file replaced during the read is read again, whole, at the next pass.
  if (stamps(files) == before) {
    cache_[account] = Entry{before, revision, std::move(own_text)};
  } else {
    cache_.erase(account);
  }
  // A revision that was not cached is still returned. When the next whole read gives the same
  // rows, the cursors know their identities and do not send them twice.
  return revision;
}

int64_t OfficeTradeFeed::reads() const {
  std::lock_guard guard(lock_);
  return reads_;
}

int64_t OfficeTradeFeed::full_reads() const {
  std::lock_guard guard(lock_);
  return full_reads_;
}

std::string OfficeTradeCursor::frames(const std::shared_ptr<const OfficeTradeRevision>& revision) {
  std::string out;
  if (previous_ && revision != previous_) {
    // When the new revision extends the previous one, only the appended parts can be new.
    std::vector<const OfficeTradeRevision*> parts;
    const OfficeTradeRevision* r = revision.get();
    // The walk stops at the previous revision if the new one extends it, and at null otherwise.
    // For a chain C, B, previous it collects C then B, and the reverse loop below sends B's rows
    // before C's, in journal order.
    for (; r != nullptr && r != previous_.get(); r = r->base.get()) {
      parts.push_back(r);
    }
    const auto send = [this, &out](const std::string& identity, const Json& event) {
      // A row whose identity was known at the previous pass is not sent again, even when its other
      // fields differ.
      if (!previous_->contains(identity)) {
        out += "data: " + event.dump() + "\n\n";
      }
    };
    // Null means the previous revision is not in the chain, as after a whole read or a flat copy,
    // so every event is checked.
    if (r == nullptr) {
      revision->for_each(send);
    } else {
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        for (const auto& [identity, event] : (*part)->events) {
          send(identity, event);
        }
      }
    }
  }
  // Replaced last, since `send` looks into the old one. Holding it also keeps its address from
  // being reused, which the pointer comparisons rely on.
  previous_ = revision;
  return out;
}

// ---- guard --------------------------------------------------------------------------------

std::optional<web::Reply> zelvan_local_guard(const web::Request& request) {
  if (!request.path.starts_with(OFFICE_PREFIX)) {
    return std::nullopt;
  }
  const std::string host = lower(request.header("Host"));
  const std::string name = host_name(host);
  // A foreign host name that resolves to the loopback address arrives with a local peer, so the
  // Host is checked as well.
  const bool local_peer = request.remote_addr == "127.0.0.1" || request.remote_addr == "::1";
  if (!local_peer || (name != "127.0.0.1" && name != "localhost" && name != "[::1]")) {
    return error_reply(std::string(OFFICE_LOCAL_ONLY), 403);
  }
  if (request.has_header("Origin") && lower(request.header("Origin")) != "http://" + host) {
    return error_reply(std::string(OFFICE_CROSS_ORIGIN), 403);
  }
  return std::nullopt;
}

// ---- office -------------------------------------------------------------------------------

ZelvanOffice::ZelvanOffice(ZelvanParts parts)
    : parts_(std::move(parts)), feed_(parts_.journal, parts_.journal_files) {
  // The feed has already copied its two functions from `parts_`, which works because `parts_` is
  // declared before it.
  if (!parts_.write_env || !parts_.journal || !parts_.journal_files || !parts_.settings) {
    throw std::invalid_argument("The agent office needs the env writer, the journal and the settings");
  }
  // The callback keeps `this`, so the office must stay at one address; the deleted copy operations
  // see to that.
  control_ = std::make_unique<AgentControl>(
      parts_.runtime.data_dir() / std::string(AGENT_OFFICE_FILE),
      [this](const std::string& key, int64_t value) { apply(key, value); }, parts_.runtime.clock());
}

void ZelvanOffice::apply(const std::string& key, int64_t value) {
  const std::string text = std::to_string(value);
  if (key == "scan_batch") {
    // The environment store is the process's environment for every reader; the engine reads
    // the pending review limit when it is built, so the value holds from the next start.
    parts_.write_env({{"PIPELINE_CANDIDATE_BATCH", text}});
  } else if (key == "daily_events") {
    // Equality is refused too: with a reserve of 100, a limit of 100 raises and 101 passes.
    // Checking before the save keeps a refused value out of the environment store.
    if (value <= parts_.allowance.reserve()) {
      throw ValueError(std::string(OFFICE_RESERVE_REFUSED));
    }
    // Saved before the limit changes, so if the writer raises, the running limit stays as it was.
    parts_.write_env({{"TAVRIN_PUMP_DAILY_EVENTS", text}});
    // One atomic write: the allowance's readers see the old or the new limit, whole.
    parts_.allowance.set_limit(value);
  } else {
    throw ValueError(std::string(OFFICE_UNSUPPORTED_CHANGE));
  }
}

web::Reply ZelvanOffice::state() const {
  return web::Reply::json(Json{{"messages", control_->rows("messages")},
                               {"requests", control_->rows("requests")},
                               {"tasks", control_->rows("tasks")},
                               {"settings", control_->rows("settings")}});
}

web::Reply ZelvanOffice::snapshot(const web::Request& request) {
  return refusals_as_400([&] {
    Json body = Json::object();
    // An empty body stands for an empty object, while one that does not parse is refused with 400.
    if (!request.body.empty()) {
      std::optional<Json> parsed = request.json_body();
      if (!parsed) {
        throw ValueError(std::string(OFFICE_INVALID_SNAPSHOT));
      }
      body = std::move(*parsed);
    }
    control_->update_snapshot(body);
    return web::Reply::json(Json{{"ok", true}});
  });
}

web::Reply ZelvanOffice::chat(const web::Request& request) {
  return refusals_as_400([&] {
    const std::optional<Json> body = request.json_body();
    // Without a body or the field the control gets empty text; a value of another type is passed
    // on as it is.
    Json message = "";
    if (body) {
      if (const Json* value = member(*body, "message")) {
        message = *value;
      }
    }
    return web::Reply::json(control_->chat(message));
  });
}

web::Reply ZelvanOffice::decide(const web::Request& request) {
  return refusals_as_400([&] {
    // Group 1 of the route's pattern is the request id and group 2 the decision.
    const std::string id = request.matches.size() > 1 ? request.matches[1] : std::string();
    const std::string decision = request.matches.size() > 2 ? request.matches[2] : std::string();
    return web::Reply::json(control_->decide(id, decision));
  });
}

web::Reply ZelvanOffice::trade_events() {
  // The account is fixed when the stream opens, so a later settings change reaches only streams
  // opened afterwards. Any value but "live", in whatever case, means paper.
  const std::string account = lower(parts_.settings().text("account", "paper")) == "live" ? "live" : "paper";
  web::Reply reply;
  reply.content_type = "text/event-stream";
  reply.set_header("Cache-Control", "no-cache");
  // The stream runs after this method has returned, so `account` is captured by copy.
  reply.stream = [this, account](web::StreamSink& sink) { stream(sink, account); };
  return reply;
}

void ZelvanOffice::stream(web::StreamSink& sink, const std::string& account) {
  // Lives as long as this call, so each connection has its own baseline and a reconnecting page is
  // not sent the rows written in between.
  OfficeTradeCursor cursor;
  // The first pass comes before any pause, so the baseline is taken at once.
  do {
    std::string chunk;
    try {
      chunk = cursor.frames(feed_.current(account));
    } catch (const std::exception&) {
      // An unreadable journal sends nothing; the identities of the last good pass stay, so the
      // rows come back as old when the file reads again.
    }
    // A line that starts with a colon is a comment in server-sent events and clients ignore it. It
    // gives each pass something to write, so a client that has gone is noticed even when no trades
    // appear.
    chunk += ": heartbeat\n\n";
    if (!sink.write(chunk)) {
      return;
    }
  } while (pause(sink, parts_.stream_interval));
}

std::unique_ptr<ZelvanOffice> register_zelvan(ZelvanParts parts) {
  // Taken before `parts` is moved from; it refers to the caller's router, so the move does not
  // affect it.
  web::Router& router = parts.router;
  auto office = std::make_unique<ZelvanOffice>(std::move(parts));
  // Refers to the heap object, whose address stays the same when the pointer is returned.
  ZelvanOffice& o = *office;
  router.guard([](web::Request& request) { return zelvan_local_guard(request); });
  router.get("/zelvan-api/state", [&o](const web::Request&) { return o.state(); });
  router.post("/zelvan-api/snapshot", [&o](const web::Request& request) { return o.snapshot(request); });
  router.post("/zelvan-api/chat", [&o](const web::Request& request) { return o.chat(request); });
  router.post("/zelvan-api/requests/([^/]+)/([^/]+)",
              [&o](const web::Request& request) { return o.decide(request); });
  router.get("/zelvan-api/trade-events", [&o](const web::Request&) { return o.trade_events(); });
  return office;
}

}  // namespace tavrin
