/*
 * Turns log records into single lines of text, JSON or a plain default form, and hands each line
 * to a writer in one call. Deriving a handler copies its parent: attributes are formatted once
 * into a stored fragment, group names are queued until something is written inside them, and the
 * output with its lock stays shared. Handling a record then writes the built-in fields, splices in
 * the stored fragment, adds the record's own attributes and closes whatever groups were opened. A
 * separate tee wrapper also passes each record, with the attributes gathered so far, to a sink
 * before its base handler sees it.
 */
#include "structlog/handler.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "structlog/internal/format.h"

namespace grellix::structlog {
namespace {

// Attributes in kDefault use the same key=value syntax as kText; the two differ in how the line
// begins.
enum class Form { kText, kJSON, kDefault };

// One output, shared by a handler and every handler derived from it. The lock is taken only
// for writers that could interleave concurrent records.
struct Output {
  std::mutex mu;
  std::shared_ptr<Writer> writer;
  // Set while the first handler is constructed, before the output is shared, and then only read,
  // so Write may test it without the lock.
  bool needs_lock = true;

  // The mutex is not recursive, so a writer called under it must not log back through a handler
  // that shares this output.
  base::Result<size_t> Write(std::string_view line) {
    if (!needs_lock) return writer->Write(line);
    std::lock_guard lock(mu);
    return writer->Write(line);
  }
};

// The formatting buffer of this thread, kept between records so a record costs no
// allocation; a record formatted while another is (a value resolved by logging) gets its own.
class LineBuffer {
 public:
  LineBuffer() : buf_(Claim()) {}
  // The address tells whether the thread's slot was claimed. A nested buffer must not release it,
  // because the outer record is still using it.
  ~LineBuffer() {
    if (&buf_ != &own_) Release();
  }
  // A copy would refer to the same slot and release it a second time.
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& get() { return buf_; }

 private:
  struct Slot {
    std::string buf;
    bool busy = false;
  };
  static Slot& ThisThread() {
    thread_local Slot slot;
    return slot;
  }
  // The slot stays busy until the owning LineBuffer is destroyed, which in Handle covers the write
  // too, so a writer that logs gets a separate buffer.
  std::string& Claim() {
    Slot& s = ThisThread();
    if (s.busy) {
      own_.reserve(256);
      return own_;
    }
    s.busy = true;
    s.buf.clear();
    return s.buf;
  }
  void Release() {
    Slot& s = ThisThread();
    // One very long record (a dumped body) is not kept for the thread's life.
    if (s.buf.capacity() > kKeep) std::string().swap(s.buf);
    s.busy = false;
  }
  // Compared with capacity rather than length, since capacity is what the thread would go on
  // holding.
  static constexpr size_t kKeep = 16 * 1024;
  std::string own_;
  // Must be declared after own_: members are initialized in declaration order, and Claim may
  // reserve space in own_ and return it.
  std::string& buf_;
};

// True for a group with no members or with only empty groups inside, so g{h{}} is empty and g{h{},
// a=1} is not. Any value that is not a group gives false.
bool IsEmptyGroup(const Value& v) {
  if (v.kind() != Kind::kGroup) return false;
  for (const Attr& a : v.AsGroup()) {
    if (!IsEmptyGroup(a.value.Resolve())) return false;
  }
  return true;
}

// The formatting state of one record, or of one WithAttrs batch.
struct State {
  bool json;
  const std::vector<std::string>& groups;
  size_t n_open_groups;
  std::string& buf;
  // The separator owed before the next key. It is empty at the start of a JSON object, so the
  // first member gets no comma.
  std::string sep;
  std::string prefix;  // text forms: the dotted names of the open groups

  std::string AttrSep() const { return json ? "," : " "; }

  void AppendString(std::string_view s) {
    if (json) {
      internal::AppendJSONString(buf, s);
    } else {
      internal::AppendTextString(buf, s);
    }
  }

  // The prefix is joined to the key before quoting, so group g with key "a b" gives one quoted
  // key, "g.a b", followed by =. In JSON the prefix stays empty because nesting is written with
  // braces.
  void AppendKey(std::string_view key) {
    buf += sep;
    if (!prefix.empty()) {
      AppendString(prefix + std::string(key));
    } else {
      AppendString(key);
    }
    buf.push_back(json ? ':' : '=');
    sep = AttrSep();
  }

  // Expects a resolved value that is not a group; AppendAttr ensures both.
  void AppendValue(const Value& v) {
    switch (v.kind()) {
      case Kind::kString:
        AppendString(v.AsString());
        return;
      case Kind::kTime:
        if (json) {
          buf.push_back('"');
          internal::AppendRFC3339Nano(buf, v.AsTime());
          buf.push_back('"');
        } else {
          internal::AppendRFC3339Millis(buf, v.AsTime());
        }
        return;
      case Kind::kDuration:
        if (json) {
          buf += std::to_string(v.AsDuration().count());
        } else {
          buf += v.ToText();
        }
        return;
      case Kind::kFloat64:
        if (json) {
          buf += base::MarshalJSON(nlohmann::json(v.AsFloat64()));
        } else {
          buf += v.ToText();
        }
        return;
      case Kind::kAny:
        if (json) {
          const nlohmann::json* j = v.AsAny();
          // A missing JSON value is written as null.
          buf += j ? base::MarshalJSON(*j, {.escape_html = false}) : "null";
        } else {
          AppendString(v.ToText());
        }
        return;
      default:
        buf += v.ToText();
    }
  }

  // In JSON this writes the key and an opening brace. In text it writes nothing and only lengthens
  // the prefix: g then h gives "g.h.".
  void OpenGroup(std::string_view name) {
    if (json) {
      AppendKey(name);
      buf.push_back('{');
      sep.clear();
    } else {
      prefix += name;
      prefix.push_back('.');
    }
  }

  // Needs the same name that OpenGroup got, as its length plus the dot decides how much prefix to
  // cut: closing h turns "g.h." into "g.".
  void CloseGroup(std::string_view name) {
    if (json) {
      buf.push_back('}');
    } else {
      prefix.resize(prefix.size() - name.size() - 1);
    }
    sep = AttrSep();
  }

  // Starts after the groups whose opening is already in the preformatted fragment, which would
  // otherwise be opened twice.
  void OpenGroups() {
    for (size_t i = n_open_groups; i < groups.size(); ++i) OpenGroup(groups[i]);
  }

  // Reports whether anything was written, which callers use to undo groups they opened in advance.
  bool AppendAttrs(const std::vector<Attr>& attrs) {
    bool non_empty = false;
    for (const Attr& a : attrs) {
      if (AppendAttr(a)) non_empty = true;
    }
    return non_empty;
  }

  bool AppendAttr(const Attr& attr) {
    // Resolved first, because the result may itself be a group or empty.
    Attr a{attr.key, attr.value.Resolve()};
    if (a.IsEmpty()) return false;
    if (a.value.kind() != Kind::kGroup) {
      AppendKey(a.key);
      AppendValue(a.value);
      return true;
    }
    const std::vector<Attr>& members = a.value.AsGroup();
    if (members.empty()) return false;
    // An empty group leaves no trace, even when it had members that turned out empty.
    size_t pos = buf.size();
    // Opening a group changes the buffer, separator and prefix, so all three are restored
    // together. In JSON, after "a":1, an attribute g{h{}} first adds ,"g":{ and is then cut back,
    // leaving the comma still owed.
    std::string saved_sep = sep, saved_prefix = prefix;
    if (!a.key.empty()) OpenGroup(a.key);  // a group without a key is inlined
    if (!AppendAttrs(members)) {
      buf.resize(pos);
      sep = std::move(saved_sep);
      prefix = std::move(saved_prefix);
      return false;
    }
    if (!a.key.empty()) CloseGroup(a.key);
    return true;
  }
};

// The record a sink that lost records writes first when it takes writes again, in its form.
LossNotice lossNotice(Form form);

// Derived handlers are changed only before they are returned. After that the methods are const and
// keep per-record state in locals.
class CommonHandler : public Handler {
 public:
  CommonHandler(Form form, std::shared_ptr<Writer> out, HandlerOptions options)
      : form_(form), options_(std::move(options)), output_(std::make_shared<Output>()) {
    // Must run before out is moved below. Without a promise of whole writes from the writer, the
    // lock stays on.
    output_->needs_lock = !(out && out->KeepsWritesWhole());
    if (out) out->SetLossNotice(lossNotice(form));
    output_->writer = std::move(out);
  }

  // The level variable, when present, overrides the fixed level and is read on each call, so a
  // change applies to existing handlers too.
  bool Enabled(const base::Context&, Level level) const override {
    Level threshold = options_.level_var ? options_.level_var->Get() : options_.level;
    return static_cast<int>(level) >= static_cast<int>(threshold);
  }

  base::Status Handle(const base::Context&, const Record& r) const override {
    LineBuffer line;
    std::string& buf = line.get();
    if (form_ == Form::kDefault) {
      // This form always shows a time, using the current one if the record has none; the other
      // forms leave the key out.
      internal::AppendLogDateTime(
          buf, r.time == SystemTime() ? std::chrono::system_clock::now() : r.time);
      buf.push_back(' ');
      buf += LevelString(r.level);
      buf.push_back(' ');
      buf += r.message;
      State s = NewState(buf, " ");
      AppendNonBuiltIns(s, r);
      if (buf.back() != '\n') buf.push_back('\n');
    } else {
      if (json()) buf.push_back('{');
      // The group prefix is not set yet, so time, level and msg stay at the top level even under a
      // handler with open groups.
      State s = NewState(buf, "");
      if (r.time != SystemTime()) {
        s.AppendKey("time");
        if (json()) buf.push_back('"');
        internal::AppendRFC3339Millis(buf, r.time);
        if (json()) buf.push_back('"');
      }
      s.AppendKey("level");
      s.AppendString(LevelString(r.level));
      s.AppendKey("msg");
      s.AppendString(r.message);
      // In JSON this also writes the closing braces, so only the newline may follow.
      AppendNonBuiltIns(s, r);
      buf.push_back('\n');
    }
    auto written = output_->Write(buf);
    if (!written) return base::Fail(written.error());
    return base::Ok();
  }

  // With group g queued, adding a=1 stores "g":{"a":1 in JSON, brace left open, or g.a=1 in text.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h2 = std::make_shared<CommonHandler>(*this);
    size_t empty_groups = 0;
    for (const Attr& a : attrs) {
      if (IsEmptyGroup(a.value.Resolve())) ++empty_groups;
    }
    // Also true for an empty list. Queued groups then stay unopened, so they can still vanish if
    // nothing is ever put in them.
    if (empty_groups == attrs.size()) return h2;
    State s = h2->NewState(h2->preformatted_, "");
    s.prefix = group_prefix_;
    if (!h2->preformatted_.empty()) {
      s.sep = s.AttrSep();
      if (json() && h2->preformatted_.back() == '{') s.sep.clear();
    }
    size_t pos = h2->preformatted_.size();
    s.OpenGroups();
    // The check above counts only empty groups, so attributes that are empty in another way can
    // still leave nothing written; the openings are then cut off.
    if (!s.AppendAttrs(attrs)) {
      h2->preformatted_.resize(pos);
    } else {
      h2->group_prefix_ = s.prefix;
      // Records that these groups are now open in the fragment, so later calls do not open them
      // again and Handle knows how many braces to close.
      h2->n_open_groups_ = h2->groups_.size();
    }
    return h2;
  }

  // Only queues the name; nothing is written until an attribute needs it. An empty name yields a
  // plain copy.
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h2 = std::make_shared<CommonHandler>(*this);
    if (!name.empty()) h2->groups_.emplace_back(name);
    return h2;
  }

 private:
  bool json() const { return form_ == Form::kJSON; }

  State NewState(std::string& buf, std::string sep) const {
    return State{json(), groups_, n_open_groups_, buf, std::move(sep), {}};
  }

  // With "g":{"a":1 stored and b=2 in the record, JSON gets ,"g":{"a":1,"b":2}} where the last
  // brace ends the record itself.
  void AppendNonBuiltIns(State& s, const Record& r) const {
    if (!preformatted_.empty()) {
      s.buf += s.sep;
      s.buf += preformatted_;
      s.sep = s.AttrSep();
      if (json() && preformatted_.back() == '{') s.sep.clear();
    }
    // Counts the braces owed. It rises to all groups only if the record's attributes are kept, and
    // falls back if they are undone.
    size_t open = n_open_groups_;
    if (!r.attrs.empty()) {
      s.prefix += group_prefix_;
      size_t pos = s.buf.size();
      std::string saved_sep = s.sep;
      s.OpenGroups();
      open = groups_.size();
      if (!s.AppendAttrs(r.attrs)) {
        // No group is written for a record whose attributes all turned out empty.
        s.buf.resize(pos);
        s.sep = std::move(saved_sep);
        open = n_open_groups_;
      }
    }
    if (json()) {
      for (size_t i = 0; i < open; ++i) s.buf.push_back('}');
      s.buf.push_back('}');
    }
  }

  Form form_;
  HandlerOptions options_;
  std::shared_ptr<Output> output_;
  // Attributes already formatted, without a leading separator. In JSON it may contain groups that
  // are still unclosed.
  std::string preformatted_;
  std::string group_prefix_;
  std::vector<std::string> groups_;
  // How many leading entries of groups_ are already opened in preformatted_; the rest are pending.
  size_t n_open_groups_ = 0;
};

// The sink receives attributes as a flat list, so groups affect only the base handler's output.
class TeeHandler : public Handler {
 public:
  TeeHandler(std::shared_ptr<Handler> base, std::shared_ptr<Sink> sink,
             std::shared_ptr<const std::vector<Attr>> attrs)
      : base_(std::move(base)), sink_(std::move(sink)), attrs_(std::move(attrs)) {}

  // The base alone decides, so the sink has no say in which levels are enabled.
  bool Enabled(const base::Context& ctx, Level level) const override {
    return base_->Enabled(ctx, level);
  }

  // The sink gets its own copy, with the record's attributes first and the handler's after them.
  // The base gets the original record, since it already holds the handler's attributes, and its
  // status is the one returned.
  base::Status Handle(const base::Context& ctx, const Record& r) const override {
    if (sink_) {
      Record copy{r.time, r.level, r.message, {}};
      copy.attrs.reserve(r.attrs.size() + attrs_->size());
      copy.attrs.insert(copy.attrs.end(), r.attrs.begin(), r.attrs.end());
      copy.attrs.insert(copy.attrs.end(), attrs_->begin(), attrs_->end());
      sink_->Handle(ctx, copy);
    }
    return base_->Handle(ctx, r);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // A new list is built because the current one is shared with other handlers, and it must be
    // filled before attrs is moved into the base.
    auto merged = std::make_shared<std::vector<Attr>>(*attrs_);
    merged->insert(merged->end(), attrs.begin(), attrs.end());
    return std::make_shared<TeeHandler>(base_->WithAttrs(std::move(attrs)), sink_,
                                        std::move(merged));
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<TeeHandler>(base_->WithGroup(name), sink_, attrs_);
  }

 private:
  std::shared_ptr<Handler> base_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// Keeps what a handler writes.
class captureWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    text.append(data);
    return data.size();
  }
  // Each instance serves one handler within a single call, so no lock is needed.
  bool KeepsWritesWhole() const override { return true; }
  std::string text;
};

// Formats the notice through a temporary handler, so it matches the sink's other lines, newline
// included. Constructing that handler calls this function again, but that only creates another
// callback and does not run it.
LossNotice lossNotice(Form form) {
  return [form](uint64_t lost) {
    auto out = std::make_shared<captureWriter>();
    CommonHandler handler(form, out, {});
    (void)handler.Handle(base::Context(), Record{std::chrono::system_clock::now(),
                                                 Level::kWarn,
                                                 "log records lost",
                                                 {Uint64("count", lost)}});
    return std::move(out->text);
  };
}

}  // namespace

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<CommonHandler>(Form::kText, std::move(out), std::move(options));
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<CommonHandler>(Form::kJSON, std::move(out), std::move(options));
}

std::shared_ptr<Handler> NewDefaultHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  if (!out) out = StderrWriter();
  return std::make_shared<CommonHandler>(Form::kDefault, std::move(out), std::move(options));
}

// False for a tee handler, even when it wraps a built-in one.
bool IsBuiltinHandler(const Handler& handler) {
  return dynamic_cast<const CommonHandler*>(&handler) != nullptr;
}

// Starts with an empty list rather than a null pointer, because the tee's methods dereference it
// unchecked.
std::shared_ptr<Handler> NewTeeHandler(std::shared_ptr<Handler> base, std::shared_ptr<Sink> sink) {
  return std::make_shared<TeeHandler>(std::move(base), std::move(sink),
                                      std::make_shared<const std::vector<Attr>>());
}

}  // namespace grellix::structlog
