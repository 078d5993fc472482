#include "platform/app/invoke.hpp"

#include "platform/app/module.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/runtime/mutex.hpp"

namespace webshell::app {

namespace detail {

// A call's answer could not be handed to the bridge: said on standard error,
// which never throws.
void report_lost_answer(std::string_view command, std::string_view cause) noexcept {
    try {
        std::string line = "the answer of command ";
        json::escape_string(line, command);
        line += " was lost: ";
        line += cause;
        line += "\n";
        rt::write_stderr(line);
    } catch (...) {
        // Out of memory while reporting: nothing better to do than go on.
    }
}

// The answer slot shared by a call's resolver and the bridge that delivers it.
//
// While the bridge is handing the call to a handler (`dispatching`), a
// resolver let go unanswered does not answer yet: the handler may still say
// it did not handle the call, and then the answer is command-not-found.
struct CallState {
    std::string command;
    AnswerSink sink;
    rt::Mutex mutex;
    bool answered GUARDED_BY(mutex) = false;
    bool dispatching GUARDED_BY(mutex) = false;
    bool dropped GUARDED_BY(mutex) = false;

    // Claims the answer; true for the first caller only.
    bool claim() EXCLUDES(mutex) {
        rt::MutexLock lock(mutex);
        if (answered) return false;
        answered = true;
        return true;
    }
    void send(Answer answer) noexcept {
        AnswerSink s = std::move(sink);
        sink = nullptr;
        if (!s) return;
        try {
            s(std::move(answer));
        } catch (const std::exception& e) {
            // The page cannot be told (its answer is what failed): the cause
            // goes to the log, and the call counts as answered either way.
            report_lost_answer(command, e.what());
        } catch (...) {
            report_lost_answer(command, "unknown error");
        }
    }
    void answer(Answer a) noexcept {
        if (claim()) send(std::move(a));
    }
};

}  // namespace detail

// ---- Resolver -------------------------------------------------------------------

Resolver::Resolver(std::string command, AnswerSink sink)
    : state_(std::make_shared<detail::CallState>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Resolver::~Resolver() {
    release();
}

void Resolver::release() {
    auto state = std::move(state_);
    if (!state) return;
    {
        rt::MutexLock lock(state->mutex);
        if (state->answered) return;
        if (state->dispatching) {
            state->dropped = true;
            return;
        }
        state->answered = true;
    }
    state->send(error_answer(unanswered(state->command)));
}

void Resolver::resolve_json(std::string json) {
    if (state_) state_->answer(Answer{true, std::move(json), {}, false});
}

void Resolver::resolve_parts(std::string header, std::vector<std::vector<std::uint8_t>> parts) {
    if (state_) state_->answer(Answer{true, std::move(header), std::move(parts), true});
}

Answer error_answer(std::string_view message) {
    std::string json;
    json::escape_string(json, message);
    return Answer{false, std::move(json), {}, false};
}

void Resolver::reject(std::string_view message) {
    if (state_) state_->answer(error_answer(message));
}

bool Resolver::answered() const {
    if (!state_) return false;
    rt::MutexLock lock(state_->mutex);
    return state_->answered;
}

// ---- Invoke ---------------------------------------------------------------------

Invoke::Invoke(std::string key, Arguments arguments, CallSite site,
               std::vector<acl::ResolvedCommand> grant, Resolver resolver)
    : key_(std::move(key)),
      command_(key_),
      arguments_(std::move(arguments)),
      site_(std::move(site)),
      grant_(std::move(grant)),
      resolver_(std::move(resolver)) {}

std::string Invoke::invalid_argument(std::string_view key, std::string_view reason) const {
    std::string m = "invalid argument ";
    json::escape_string(m, key);
    m += " of command ";
    json::escape_string(m, key_);
    m += ": ";
    m += reason;
    return m;
}

namespace {

std::string found(const json::Value& v) {
    std::string s = "found ";
    const json::Kind k = v.kind();
    s += k == json::Kind::Array || k == json::Kind::Object ? "an " : "a ";
    if (k == json::Kind::Null) return "found null";
    s += json::kind_name(k);
    return s;
}

// A number's text, shortened for a message.
std::string shown(std::string_view text) {
    if (text.size() <= 24) return std::string(text);
    return std::string(text.substr(0, 24)) + "...";
}

}  // namespace

template <class Self>
auto Invoke::lookup_in(Self& self, std::string_view key)
    -> std::expected<decltype(self.arguments_.json()), std::string> {
    auto* args = self.arguments_.json();
    if (!args)
        return std::unexpected(
            self.invalid_argument(key, "the arguments are raw bytes, not a JSON object"));
    auto* v = args->find(key);
    if (!v) return std::unexpected(self.invalid_argument(key, "the key is missing"));
    return v;
}

std::expected<const json::Value*, std::string> Invoke::lookup(std::string_view key) const {
    return lookup_in(*this, key);
}

std::expected<json::Value*, std::string> Invoke::lookup(std::string_view key) {
    return lookup_in(*this, key);
}

std::expected<std::string, std::string> Invoke::arg_string(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (const std::string* s = (*v)->as_string()) return *s;
    return std::unexpected(invalid_argument(key, "expected a string, " + found(**v)));
}

std::expected<std::optional<std::string>, std::string> Invoke::arg_optional_string(
    std::string_view key) const {
    const json::Value* args = arguments_.json();
    if (!args)
        return std::unexpected(
            invalid_argument(key, "the arguments are raw bytes, not a JSON object"));
    const json::Value* v = args->find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
    return std::unexpected(invalid_argument(key, "expected a string or null, " + found(*v)));
}

std::expected<std::vector<std::uint8_t>, std::string> Invoke::arg_bytes(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    json::Value& value = **v;
    if (json::Bytes* packed = value.as_bytes()) return std::move(*packed);
    const json::Array* items = value.as_array();
    if (!items)
        return std::unexpected(
            invalid_argument(key, "expected an array of integers from 0 to 255, " + found(value)));
    // The reader packs every array of bytes; find the element that is not one.
    for (std::size_t i = 0; i < items->size(); ++i) {
        const json::Value& e = (*items)[i];
        auto n = e.as_int64();
        if (n && *n >= 0 && *n <= 255) continue;
        std::string reason = "element ";
        json::append_uint(reason, i);
        reason += " is ";
        if (auto text = e.number_text())
            reason += shown(*text);
        else
            reason += found(e).substr(6);  // "a string", "null", ...
        reason += ", not an integer from 0 to 255";
        return std::unexpected(invalid_argument(key, reason));
    }
    // Unreachable for parsed arguments; built ones may hold bytes as values.
    std::vector<std::uint8_t> out;
    out.reserve(items->size());
    for (const json::Value& e : *items) out.push_back(static_cast<std::uint8_t>(*e.as_int64()));
    return out;
}

std::expected<const json::Value*, std::string> Invoke::arg_value(std::string_view key) const {
    return lookup(key);
}

std::expected<Window, std::string> Invoke::arg_window() const {
    if (!site_.window)
        return std::unexpected(
            invalid_argument("window", "the call did not come from a window of this application"));
    return *site_.window;
}

std::expected<App, std::string> Invoke::arg_app() const {
    if (!site_.app)
        return std::unexpected(invalid_argument("app", "the call carries no application handle"));
    return *site_.app;
}

// ---- Reading the arguments --------------------------------------------------------

namespace {

std::string bad_arguments(std::string_view key, std::string_view reason) {
    std::string m = "invalid arguments of command ";
    json::escape_string(m, key);
    m += ": ";
    m += reason;
    return m;
}

// A body's size limit, which remembers being passed: that refusal keeps its
// own message, where any other fault of a body in parts is called malformed.
class SizeLimit {
  public:
    explicit SizeLimit(std::size_t bytes) : bytes_(bytes) {}
    std::size_t bytes() const { return bytes_; }
    bool passed() const { return passed_; }
    // The refusal of a body past the limit.
    std::string refuse() {
        passed_ = true;
        std::string m = "the request body is larger than the limit of ";
        json::append_uint(m, bytes_);
        m += " bytes";
        return m;
    }

  private:
    std::size_t bytes_;
    bool passed_ = false;
};

}  // namespace

namespace {

// A body pulled in pieces, with what was pulled but not yet used kept aside.
class BodyReader {
  public:
    explicit BodyReader(const json::Source& source) : source_(source) {}

    // Up to `n` bytes: kept ones first, then from the source; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, std::string> read(char* buf, std::size_t n) {
        if (pos_ < kept_.size()) {
            const std::size_t k = std::min(n, kept_.size() - pos_);
            std::copy_n(kept_.data() + pos_, k, buf);
            pos_ += k;
            return k;
        }
        return source_(buf, n);
    }
    // Exactly `n` bytes, or an error when the body ends first.
    [[nodiscard]] std::expected<void, std::string> read_exact(char* buf, std::size_t n) {
        while (n > 0) {
            auto got = read(buf, n);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return std::unexpected("the body ends early");
            buf += *got;
            n -= *got;
        }
        return {};
    }
    // Pulls a first piece and keeps it; false when the body is empty.
    [[nodiscard]] std::expected<bool, std::string> peek() {
        // Not zeroed first: only what the source writes is kept.
        std::expected<std::size_t, std::string> got = std::size_t(0);
        kept_.resize_and_overwrite(64 * 1024, [&](char* p, std::size_t n) {
            got = source_(p, n);
            return got ? *got : 0;
        });
        if (!got) return std::unexpected(std::move(got.error()));
        pos_ = 0;
        return *got > 0;
    }
    json::Source as_source() {
        return [this](char* buf, std::size_t n) { return read(buf, n); };
    }

  private:
    const json::Source& source_;
    std::string kept_;
    std::size_t pos_ = 0;
};

std::string not_an_object(const json::Value& value) {
    return "expected a JSON object, found " + found(value).substr(6);
}

// One step of a part's path: a member key or an array index.
[[nodiscard]] std::expected<json::Value*, std::string> step(json::Value& at,
                                                            const json::Value& key) {
    if (const std::string* name = key.as_string()) {
        json::Value* member = at.find(*name);
        if (!member) return std::unexpected("a part's path names a missing member");
        return member;
    }
    auto index = key.as_uint64();
    json::Array* items = at.as_array();
    if (!index || !items || *index >= items->size())
        return std::unexpected("a part's path names a missing element");
    return &(*items)[*index];
}

// The parts form: "<header length>\n<header><part>...", the header being
// [arguments, [[path, size], ...]] with null in each part's place.
[[nodiscard]] std::expected<json::Value, std::string> read_parts(BodyReader& body,
                                                                 SizeLimit& size_limit) {
    const std::size_t limit = size_limit.bytes();
    constexpr std::size_t kMaxDigits = 10;
    std::size_t header_size = 0, digits = 0;
    for (;;) {
        char c = 0;
        if (auto r = body.read_exact(&c, 1); !r) return std::unexpected(std::move(r.error()));
        if (c == '\n' && digits > 0) break;
        if (c < '0' || c > '9' || digits == kMaxDigits)
            return std::unexpected("the header length is not a decimal number");
        header_size = header_size * 10 + static_cast<std::size_t>(c - '0');
        ++digits;
    }
    if (header_size > limit) return std::unexpected(size_limit.refuse());
    std::string text(header_size, '\0');
    if (auto r = body.read_exact(text.data(), text.size()); !r)
        return std::unexpected(std::move(r.error()));
    auto header = json::parse(text);
    if (!header) return std::unexpected("the header: " + header.error());
    json::Array* top = header->as_array();
    if (!top || top->size() != 2 || (!(*top)[1].as_array() && !(*top)[1].as_bytes()))
        return std::unexpected("the header is not [arguments, parts]");
    json::Value arguments = std::move((*top)[0]);
    const json::Array parts = (*top)[1].to_array();
    std::size_t taken = digits + 1 + header_size;
    for (const json::Value& part : parts) {
        const json::Array* entry = part.as_array();
        const std::optional<std::uint64_t> size =
            entry && entry->size() == 2 ? (*entry)[1].as_uint64() : std::nullopt;
        if (!size || (!(*entry)[0].as_array() && !(*entry)[0].as_bytes()))
            return std::unexpected("a part is not [path, size]");
        json::Value* at = &arguments;
        for (const json::Value& key : (*entry)[0].to_array()) {
            auto next = step(*at, key);
            if (!next) return std::unexpected(std::move(next.error()));
            at = *next;
        }
        if (!at->is_null()) return std::unexpected("a part's path does not name a placeholder");
        // Checked before the part's memory is taken.
        if (*size > limit - std::min(limit, taken)) return std::unexpected(size_limit.refuse());
        json::Bytes bytes(static_cast<std::size_t>(*size));
        if (auto r = body.read_exact(reinterpret_cast<char*>(bytes.data()), bytes.size()); !r)
            return std::unexpected(std::move(r.error()));
        taken += bytes.size();
        *at = json::Value::bytes(std::move(bytes));
    }
    char extra = 0;
    auto more = body.read(&extra, 1);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more != 0) return std::unexpected("the body goes on after its last part");
    return arguments;
}

}  // namespace

std::expected<Arguments, std::string> read_arguments(std::string_view key, BodyFormat format,
                                                     const json::Source& body, std::size_t limit) {
    SizeLimit size_limit(limit);
    std::size_t total = 0;
    // Counts what the body hands out and never asks it for more than one byte
    // past the limit: a larger body is refused once that byte has come, and
    // the rest of it is never read.
    json::Source counted = [&](char* buf,
                               std::size_t n) -> std::expected<std::size_t, std::string> {
        if (total > limit) return std::unexpected(size_limit.refuse());
        auto got = body(buf, std::min(n, limit - total + 1));
        if (!got) return got;
        total += *got;
        if (total > limit) {
            return std::unexpected(size_limit.refuse());
        }
        return got;
    };

    if (format == BodyFormat::Raw) {
        std::vector<std::uint8_t> bytes;
        constexpr std::size_t kChunk = 256 * 1024;
        const std::unique_ptr<char[]> chunk(new char[kChunk]);  // not zeroed
        for (;;) {
            auto got = counted(chunk.get(), kChunk);
            if (!got) return std::unexpected(bad_arguments(key, got.error()));
            if (*got == 0) break;
            bytes.insert(bytes.end(), chunk.get(), chunk.get() + *got);
        }
        return Arguments::raw(std::move(bytes));
    }

    BodyReader reader(counted);
    if (format == BodyFormat::Parts) {
        auto value = read_parts(reader, size_limit);
        if (!value) {
            if (size_limit.passed()) return std::unexpected(bad_arguments(key, value.error()));
            return std::unexpected(
                bad_arguments(key, "the binary body is malformed: " + value.error()));
        }
        if (value->kind() != json::Kind::Object)
            return std::unexpected(bad_arguments(key, not_an_object(*value)));
        return Arguments::object(std::move(*value));
    }

    // An empty body is a call without arguments. Look at the first piece
    // before handing the body to the reader.
    auto any = reader.peek();
    if (!any) return std::unexpected(bad_arguments(key, any.error()));
    if (!*any) return Arguments();
    auto value = json::parse(reader.as_source());
    if (!value) return std::unexpected(bad_arguments(key, value.error()));
    if (value->kind() != json::Kind::Object)
        return std::unexpected(bad_arguments(key, not_an_object(*value)));
    return Arguments::object(std::move(*value));
}

// ---- Delivery -------------------------------------------------------------------

std::string about_command(std::string_view key, std::string_view rest) {
    std::string m = "command ";
    json::escape_string(m, key);
    m += rest;
    return m;
}

std::string command_not_found(std::string_view key) {
    return about_command(key, " not found");
}

std::string unanswered(std::string_view key) {
    return about_command(key, " ended without an answer");
}

// Marks a call as being handed to a handler, and settles the answer when the
// handler returns (or unwinds): not handled → command-not-found; handled but
// its resolver let go meanwhile → unanswered.
class DispatchScope {
  public:
    explicit DispatchScope(Invoke& call) : state_(call.resolver().state_), key_(call.key()) {
        if (state_) {
            rt::MutexLock lock(state_->mutex);
            state_->dispatching = true;
        }
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    ~DispatchScope() { finish(true); }

    void finish(bool handled) noexcept {
        auto state = std::move(state_);
        if (!state) return;
        bool answer_not_found = false;
        {
            rt::MutexLock lock(state->mutex);
            state->dispatching = false;
            if (state->answered) return;
            if (!handled) {
                answer_not_found = true;
            } else if (!state->dropped) {
                return;  // someone still holds the resolver and answers later
            }
            state->answered = true;
        }
        state->send(error_answer(answer_not_found ? command_not_found(key_) : unanswered(key_)));
    }

  private:
    std::shared_ptr<detail::CallState> state_;
    std::string key_;
};

void deliver(Invoke call, const CommandHandler& handler, const ModuleFinder& modules) {
    DispatchScope scope(call);
    const std::string key = call.key();
    if (key.starts_with(acl::kCommandKeyPrefix)) {
        auto name = acl::split_command_key(key);
        Module* module = name && modules ? modules(name->manifest) : nullptr;
        if (!module) return scope.finish(false);
        call.set_command(std::string(name->command));
        const bool handled = module->handle(call);
        return scope.finish(handled);
    }
    if (!handler) return scope.finish(false);
    const bool handled = handler(call);
    scope.finish(handled);
}

}  // namespace webshell::app
