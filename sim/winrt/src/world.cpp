// The world's frame: its state, the platform pool, call sites and faults,
// held completions, records, apartments and the small helpers of world.h.
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "internal.h"

namespace winrt_sim::detail {

namespace {

char const* const site_names[] = {
#define WINRT_SIM_SITE(id, name, interface) name,
#include <winrt_sim/call_sites.def>
#undef WINRT_SIM_SITE
};

struct HandlerCounts {
    std::mutex mutex;
    std::map<std::pair<std::string, std::uint64_t>, std::int64_t> attached;
    std::int64_t orphans = 0;
};

struct ChangeSignal {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t counter = 0;
};

// Call sites whose calls wait until the test lets them go on. A leaf lock
// of its own: a blocked thread holds no other.
struct Blocks {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<Site> sites;
    std::size_t waiting = 0;
    // Whether any site is blocked: calls look at the set only then.
    std::atomic<bool> any{false};
};

struct Sim {
    State state;
    HandlerCounts counts;
    ChangeSignal change;
    Blocks blocks;
    // Last, so that it is destroyed first: its threads are joined before the
    // state they work on goes away.
    Pool pool;
};

// The instance is made on first use; the hot paths only check a reference.
[[gnu::noinline]] Sim& make_sim() {
    static Sim instance;
    return instance;
}

Sim& sim() {
    static Sim& instance = make_sim();
    return instance;
}

std::atomic<std::int64_t> last_token{0};

std::optional<winrt::hresult_error> take_fault_locked(std::map<Site, Fault>& faults, Site site) {
    auto found = faults.find(site);
    if (found == faults.end()) return std::nullopt;
    winrt::hresult_error error = found->second.error;
    if (found->second.mode.kind == FaultMode::Kind::always) return error;
    if (--found->second.countdown > 0) return std::nullopt;
    faults.erase(found);
    return error;
}

// Tests and fuzz targets name sites per call, many times per input: a hash
// lookup, not a walk over a hundred names.
Site site_of(std::string_view name) {
    static std::unordered_map<std::string_view, Site> const sites = [] {
        std::unordered_map<std::string_view, Site> map;
        for (int i = 0; i < static_cast<int>(Site::count); ++i) map.emplace(site_names[i], static_cast<Site>(i));
        return map;
    }();
    auto const found = sites.find(name);
    if (found == sites.end())
        throw std::invalid_argument("winrt stand-in: no call site named '" + std::string(name) + "'");
    return found->second;
}

void post_finish(std::shared_ptr<AsyncCore> op, std::optional<winrt::hresult_error> forced) {
    pool().post([op = std::move(op), forced = std::move(forced)]() {
        if (forced) {
            op->finish_with(*forced);
        } else {
            op->finish();
        }
    });
}

// Takes a held operation out of the list.
std::optional<HeldEntry> take_held(std::uint64_t id) {
    std::optional<HeldEntry> entry;
    {
        WorldLock lock(state().mutex);
        auto found = state().held.find(id);
        if (found == state().held.end()) return std::nullopt;
        entry = std::move(found->second);
        state().held.erase(found);
    }
    return entry;
}

char const* hex = "0123456789abcdef";

} // namespace

char const* site_name(Site site) noexcept { return site_names[static_cast<int>(site)]; }

State& state() { return sim().state; }
Pool& pool() { return sim().pool; }

std::atomic<int> change_waiters{0};

namespace {
// Set while this thread runs the condition of a wait: what a condition does
// is looking, and the locks and calls it makes wake no one, or a wait whose
// condition reads the world would wake itself for ever.
thread_local bool looking = false;
} // namespace

void wake_waiters() noexcept {
    if (looking) return;
    auto& change = sim().change;
    {
        std::lock_guard<std::mutex> lock(change.mutex);
        ++change.counter;
    }
    change.cv.notify_all();
}

void CallLog::record(Site site, CallArgs&& args) {
    auto const thread = std::this_thread::get_id();
    std::lock_guard<SpinLock> lock(lock_);
    ++counts_[static_cast<std::size_t>(site)];
    if (size_ == limit) return;
    if (size_ == chunks_.size() * chunk_size) chunks_.push_back(std::make_unique<Entry[]>(chunk_size));
    auto& entry = chunks_[size_ / chunk_size][size_ % chunk_size];
    entry.fixed = args.fixed_;
    entry.value = args.number_;
    entry.thread = thread;
    entry.site = site;
    entry.kind = args.kind_;
    if (args.kind_ == CallArgs::Kind::text) {
        entry.value = texts_.size();
        texts_.push_back(std::move(args.text_));
    }
    ++size_;
}

std::size_t CallLog::count(Site site) const {
    std::lock_guard<SpinLock> lock(lock_);
    return counts_[static_cast<std::size_t>(site)];
}

std::size_t CallLog::total() const {
    std::lock_guard<SpinLock> lock(lock_);
    std::size_t n = 0;
    for (auto const count : counts_) n += count;
    return n;
}

CallLog::Copy CallLog::copy() const {
    Copy copy;
    std::lock_guard<SpinLock> lock(lock_);
    copy.entries.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) copy.entries.push_back(chunks_[i / chunk_size][i % chunk_size]);
    copy.texts = texts_;
    return copy;
}

std::string CallLog::Copy::text(Entry const& entry) const {
    switch (entry.kind) {
    case CallArgs::Kind::none: return {};
    case CallArgs::Kind::fixed: return entry.fixed;
    case CallArgs::Kind::number: return std::string(entry.fixed) + "=" + std::to_string(entry.value);
    case CallArgs::Kind::text: return *texts[entry.value];
    }
    return {};
}

std::vector<Call> CallLog::calls() const {
    auto const log = copy();
    std::vector<Call> calls;
    calls.reserve(log.entries.size());
    for (auto const& entry : log.entries) calls.push_back({site_name(entry.site), log.text(entry), entry.thread});
    return calls;
}

std::vector<std::string> CallLog::args_of(Site site) const {
    auto const log = copy();
    std::vector<std::string> args;
    for (auto const& entry : log.entries) {
        if (entry.site == site) args.push_back(log.text(entry));
    }
    return args;
}

// The first chunk stays for the next test: a reset per fuzz input or per
// test then allocates, clears and faults in nothing. Its stale entries lie
// beyond size_ and are overwritten before they are read.
void CallLog::clear() {
    std::vector<Chunk> chunks;
    std::vector<std::shared_ptr<std::string const>> texts;
    {
        std::lock_guard<SpinLock> lock(lock_);
        chunks.swap(chunks_);
        if (!chunks.empty()) {
            chunks_.push_back(std::move(chunks.front()));
            chunks.erase(chunks.begin());
        }
        texts.swap(texts_);
        size_ = 0;
        counts_.fill(0);
    }
}

namespace {

void wait_while_blocked(Site site) {
    auto& blocks = sim().blocks;
    std::unique_lock<std::mutex> lock(blocks.mutex);
    if (!blocks.sites.count(site)) return;
    ++blocks.waiting;
    lock.unlock();
    notify_change();
    lock.lock();
    blocks.cv.wait(lock, [&] { return !blocks.sites.count(site); });
    --blocks.waiting;
    lock.unlock();
    notify_change();
}

void unblock(std::function<void(std::set<Site>&)> const& change) {
    auto& blocks = sim().blocks;
    {
        std::lock_guard<std::mutex> lock(blocks.mutex);
        change(blocks.sites);
        blocks.any.store(!blocks.sites.empty());
    }
    blocks.cv.notify_all();
}

} // namespace

std::optional<winrt::hresult_error> record_call(Site site, CallArgs&& args) {
    auto missing = missing_interface_failure(site);
    auto& s = state();
    s.log.record(site, std::move(args));
    if (missing) return missing;
    if (sim().blocks.any.load()) wait_while_blocked(site);
    if (!s.call_faults_set.load()) {
        notify_change();
        return std::nullopt;
    }
    WorldLock lock(s.mutex);
    auto failure = take_fault_locked(s.call_faults, site);
    s.call_faults_set.store(!s.call_faults.empty());
    return failure;
}

void enter(Site site, CallArgs args) {
    if (auto failure = record_call(site, std::move(args))) throw_error(*failure);
}

void throw_closed() { throw_error(winrt::hresult_error(ro_e_closed)); }

void count_handlers(char const* kind, std::uint64_t address, std::int64_t delta) noexcept {
    auto& counts = sim().counts;
    std::lock_guard<std::mutex> lock(counts.mutex);
    auto& n = counts.attached[{kind, address}];
    n += delta;
}

void count_orphans(std::int64_t delta) noexcept {
    auto& counts = sim().counts;
    std::lock_guard<std::mutex> lock(counts.mutex);
    counts.orphans += delta;
}

std::int64_t next_token() noexcept { return ++last_token; }

void start_async(std::shared_ptr<AsyncCore> const& operation) {
    std::optional<winrt::hresult_error> forced;
    bool held = false;
    {
        WorldLock lock(state().mutex);
        auto& s = state();
        forced = take_fault_locked(s.completion_faults, static_cast<Site>(operation->site()));
        if (s.hold) {
            s.held.emplace(++s.next_held, HeldEntry{operation, forced});
            held = true;
        }
    }
    if (!held) post_finish(operation, std::move(forced));
}

void enter_async_member(char const* member) {
    enter(std::string_view(member) == "Completed" ? Site::AsyncCompleted : Site::AsyncGetResults);
}

// An operation that is Canceled leaves the held list; when the application
// asked for it, it is recorded.
void note_cancelled(AsyncCore const& operation, bool by_application) {
    std::optional<HeldEntry> entry;
    {
        WorldLock lock(state().mutex);
        auto& s = state();
        for (auto it = s.held.begin(); it != s.held.end(); ++it) {
            if (it->second.op.get() != &operation) continue;
            entry = std::move(it->second);
            s.held.erase(it);
            break;
        }
        if (by_application) {
            s.cancelled.push_back({site_name(static_cast<Site>(operation.site())), operation.args(),
                                   std::this_thread::get_id()});
        }
    }
}

bool cancel_ignored(int site) {
    WorldLock lock(state().mutex);
    return state().ignore_cancel.count(static_cast<Site>(site)) != 0;
}

void note_ignored_cancel(AsyncCore const& operation) {
    WorldLock lock(state().mutex);
    state().cancelled.push_back(
        {site_name(static_cast<Site>(operation.site())), operation.args(), std::this_thread::get_id()});
}

Deliveries::~Deliveries() {
    auto const post = [](Item& item) {
        if (item.first) {
            pool().post(item.first, std::move(item.second));
        } else {
            pool().post(std::move(item.second));
        }
    };
    if (first_) post(*first_);
    for (auto& item : more_) post(item);
}

void Deliveries::add(std::shared_ptr<Strand> const& strand, std::function<void()> task) {
    std::shared_ptr<Strand> to = state().concurrent ? nullptr : strand;
    if (!first_) {
        first_.emplace(to, std::move(task));
    } else {
        more_.emplace_back(to, std::move(task));
    }
}

void Deliveries::keep(std::shared_ptr<Object> object) {
    if (!kept_first_) {
        kept_first_ = std::move(object);
    } else {
        kept_more_.push_back(std::move(object));
    }
}

// ---- pool ------------------------------------------------------------------

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void Pool::start_locked() {
    if (!threads_.empty()) return;
    for (std::size_t i = 0; i < size; ++i) {
        threads_.emplace_back([this] { loop(); });
        ids_.push_back(threads_.back().get_id());
    }
}

void Pool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_locked();
        queue_.push_back(std::move(task));
    }
    work_.notify_one();
}

void Pool::post(std::shared_ptr<Strand> const& strand, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        strand->tasks.push_back(std::move(task));
        if (strand->scheduled) return;
        strand->scheduled = true;
        start_locked();
        queue_.push_back([this, strand] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard<std::mutex> inner(mutex_);
                    if (strand->tasks.empty()) {
                        strand->scheduled = false;
                        return;
                    }
                    next = std::move(strand->tasks.front());
                    strand->tasks.pop_front();
                }
                next();
            }
        });
    }
    work_.notify_one();
}

void Pool::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        try {
            task();
        } catch (...) {
        }
        task = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            if (queue_.empty() && running_ == 0) idle_.notify_all();
        }
        notify_change();
    }
}

bool Pool::drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

std::vector<std::thread::id> Pool::thread_ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
}

// ---- log texts -------------------------------------------------------------

std::string device_arg(std::uint64_t address) { return "device=" + address_text(address); }

std::string hex_bytes(Bytes const& bytes) {
    std::string text;
    for (auto b : bytes) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 0xF]);
    }
    return text;
}

char const* cache_mode_text(bt::BluetoothCacheMode mode) {
    return mode == bt::BluetoothCacheMode::Uncached ? "Uncached" : "Cached";
}

char const* descriptor_text(DescriptorValue value) {
    switch (value) {
    case DescriptorValue::None: return "None";
    case DescriptorValue::Notify: return "Notify";
    case DescriptorValue::Indicate: return "Indicate";
    }
    return "?";
}

char const* write_option_text(gatt::GattWriteOption option) {
    return option == gatt::GattWriteOption::WriteWithoutResponse ? "WriteWithoutResponse" : "WriteWithResponse";
}

} // namespace winrt_sim::detail

namespace winrt_sim {

using namespace detail;

winrt::guid uuid16(std::uint32_t short_uuid) {
    return winrt::guid(short_uuid, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
}

std::string address_text(std::uint64_t address) {
    std::string text;
    for (int shift = 40; shift >= 0; shift -= 8) {
        auto const b = static_cast<std::uint8_t>(address >> shift);
        if (!text.empty()) text.push_back(':');
        text.push_back("0123456789ABCDEF"[b >> 4]);
        text.push_back("0123456789ABCDEF"[b & 0xF]);
    }
    return text;
}

std::string guid_text(winrt::guid const& value) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", value.Data1, value.Data2,
                  value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3], value.Data4[4],
                  value.Data4[5], value.Data4[6], value.Data4[7]);
    return text;
}

std::u16string utf16(winrt::hstring const& value) {
    std::u16string units;
    for (wchar_t unit : value) units.push_back(static_cast<char16_t>(unit));
    return units;
}

winrt::hresult_error make_error(winrt::hresult code, winrt::hresult attached_code, winrt::hstring const& attached_message) {
    return winrt::hresult_error(take, code, attached_code, attached_message);
}

World::World() = default;
World::~World() = default;

World& world() {
    static World instance;
    return instance;
}

void World::reset() {
    pool().drain(std::chrono::seconds(10));
    std::map<std::uint64_t, HeldEntry> held;
    std::map<std::uint64_t, std::shared_ptr<PeripheralModel>> peripherals;
    {
        WorldLock lock(state().mutex);
        auto& s = state();
        held.swap(s.held);
        peripherals.swap(s.peripherals);
        s.radios.clear();
        s.watchers.clear();
        s.adapter_present = true;
        s.low_energy = true;
        s.radio_present = true;
        s.radio_state = RadioState::On;
        s.windows_build.store(default_windows_build);
        s.start_error = BluetoothError::Success;
        s.concurrent = false;
        s.hold = false;
        s.cancelled.clear();
        s.ignore_cancel.clear();
        s.call_faults.clear();
        s.call_faults_set.store(false);
        s.completion_faults.clear();
        s.log.clear();
        s.apartment_log.clear();
    }
    for (auto& entry : held) entry.second.op->discard();
    unblock([](std::set<Site>& sites) { sites.clear(); });
    {
        std::lock_guard<std::mutex> lock(sim().counts.mutex);
        sim().counts.orphans = 0;
    }
    notify_change();
}

void World::concurrent_events(bool yes) {
    store(state().concurrent, yes);
}

void World::hold_completions(bool yes) {
    store(state().hold, yes);
}

std::vector<HeldOp> World::held() const {
    std::vector<HeldOp> ops;
    WorldLock lock(state().mutex);
    for (auto const& entry : state().held) {
        ops.push_back({entry.first, site_name(static_cast<Site>(entry.second.op->site())), entry.second.op->args()});
    }
    return ops;
}

bool World::release(std::uint64_t id) {
    auto entry = take_held(id);
    if (!entry) return false;
    post_finish(entry->op, entry->forced);
    return true;
}

bool World::fail(std::uint64_t id, winrt::hresult code, winrt::hstring const& message) {
    auto entry = take_held(id);
    if (!entry) return false;
    post_finish(entry->op, winrt::hresult_error(code, message));
    return true;
}

bool World::cancel(std::uint64_t id) {
    auto entry = take_held(id);
    if (!entry) return false;
    entry->op->cancel(false);
    return true;
}

std::size_t World::release_all() {
    std::size_t n = 0;
    for (auto const& op : held()) n += release(op.id) ? 1 : 0;
    return n;
}

std::vector<CancelledOp> World::cancelled() const {
    return load(state().cancelled);
}

void World::ignore_cancel(std::string_view site, bool yes) {
    Site const which = site_of(site);
    WorldLock lock(state().mutex);
    if (yes) {
        state().ignore_cancel.insert(which);
    } else {
        state().ignore_cancel.erase(which);
    }
}

void World::block_calls(std::string_view site) {
    Site const which = site_of(site);
    auto& blocks = sim().blocks;
    std::lock_guard<std::mutex> lock(blocks.mutex);
    blocks.sites.insert(which);
    blocks.any.store(true);
}

void World::unblock_calls(std::string_view site) {
    Site const which = site_of(site);
    unblock([which](std::set<Site>& sites) { sites.erase(which); });
    notify_change();
}

std::size_t World::blocked_calls() const {
    auto& blocks = sim().blocks;
    std::lock_guard<std::mutex> lock(blocks.mutex);
    return blocks.waiting;
}

std::vector<std::string> World::list_call_sites() const {
    return std::vector<std::string>(std::begin(site_names), std::end(site_names));
}

void World::fail_call(std::string_view site, winrt::hresult code, winrt::hstring const& message, FaultMode mode) {
    Site const which = site_of(site);
    WorldLock lock(state().mutex);
    state().call_faults.insert_or_assign(which, Fault{winrt::hresult_error(code, message), mode, mode.n});
    state().call_faults_set.store(true);
}

void World::fail_completion(std::string_view site, winrt::hresult code, winrt::hstring const& message,
                            FaultMode mode) {
    Site const which = site_of(site);
    WorldLock lock(state().mutex);
    state().completion_faults.insert_or_assign(which, Fault{winrt::hresult_error(code, message), mode, mode.n});
}

void World::clear_faults() {
    WorldLock lock(state().mutex);
    state().call_faults.clear();
    state().call_faults_set.store(false);
    state().completion_faults.clear();
}

std::size_t World::calls_of(std::string_view site) const { return state().log.count(site_of(site)); }

std::vector<std::string> World::call_args(std::string_view site) const { return state().log.args_of(site_of(site)); }

std::vector<Call> World::calls() const { return state().log.calls(); }

std::size_t World::call_count() const { return state().log.total(); }

std::int64_t World::attached_handlers() const {
    std::lock_guard<std::mutex> lock(sim().counts.mutex);
    std::int64_t n = 0;
    for (auto const& entry : sim().counts.attached) n += entry.second;
    return n;
}

std::int64_t World::attached_handlers(std::string const& kind) const {
    std::lock_guard<std::mutex> lock(sim().counts.mutex);
    std::int64_t n = 0;
    for (auto const& entry : sim().counts.attached) {
        if (entry.first.first == kind) n += entry.second;
    }
    return n;
}

std::int64_t World::attached_handlers(std::string const& kind, std::uint64_t address) const {
    std::lock_guard<std::mutex> lock(sim().counts.mutex);
    auto found = sim().counts.attached.find({kind, address});
    return found == sim().counts.attached.end() ? 0 : found->second;
}

std::int64_t World::orphaned_handlers() const {
    std::lock_guard<std::mutex> lock(sim().counts.mutex);
    return sim().counts.orphans;
}

std::vector<ApartmentEvent> World::apartment_log() const {
    return load(state().apartment_log);
}

std::int64_t World::apartments_open() const {
    WorldLock lock(state().mutex);
    std::int64_t n = 0;
    for (auto const& entry : state().apartments) n += entry.second.count;
    return n;
}

std::vector<std::thread::id> World::pool_threads() const { return pool().thread_ids(); }

bool World::is_pool_thread(std::thread::id id) const {
    for (auto const& pool_id : pool().thread_ids()) {
        if (pool_id == id) return true;
    }
    return false;
}

bool World::drain(std::chrono::milliseconds limit) { return pool().drain(limit); }

bool World::wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto& change = sim().change;
    struct Waiting {
        Waiting() { change_waiters.fetch_add(1); }
        ~Waiting() { change_waiters.fetch_sub(1); }
    } waiting;
    auto const holds = [&] {
        struct Looking {
            bool const outer = looking;
            Looking() { looking = true; }
            ~Looking() { looking = outer; }
        } scope;
        return condition();
    };
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(change.mutex);
            seen = change.counter;
        }
        if (holds()) return true;
        std::unique_lock<std::mutex> lock(change.mutex);
        // Other threads may change the world faster than the condition
        // runs; the deadline holds all the same.
        bool const changed = change.cv.wait_until(lock, deadline, [&] { return change.counter != seen; });
        lock.unlock();
        if (!changed || std::chrono::steady_clock::now() >= deadline) return holds();
    }
}

} // namespace winrt_sim

// ---- COM apartments ----------------------------------------------------------

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    using namespace winrt_sim::detail;
    DWORD const model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    auto failure = record_call(Site::CoInitializeEx,
                               model == COINIT_APARTMENTTHREADED ? "model=apartmentthreaded" : "model=multithreaded");
    HRESULT result = S_OK;
    {
        WorldLock lock(state().mutex);
        auto& s = state();
        auto const thread = std::this_thread::get_id();
        auto& apartment = s.apartments[thread];
        if (failure) {
            result = failure->code();
        } else if (apartment.count == 0) {
            apartment = {model, 1};
        } else if (apartment.model == model) {
            ++apartment.count;
            result = S_FALSE;
        } else {
            result = RPC_E_CHANGED_MODE;
        }
        if (apartment.count == 0) s.apartments.erase(thread);
        s.apartment_log.push_back({thread, true, model, result});
    }
    return result;
}

void CoUninitialize() {
    using namespace winrt_sim::detail;
    {
        WorldLock lock(state().mutex);
        auto& s = state();
        auto const thread = std::this_thread::get_id();
        auto found = s.apartments.find(thread);
        if (found != s.apartments.end() && --found->second.count == 0) s.apartments.erase(found);
        s.apartment_log.push_back({thread, false, 0, S_OK});
    }
}
