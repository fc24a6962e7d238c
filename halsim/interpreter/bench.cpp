// The host's clients side by side: shared state, the fan-out of operator
// messages, and the one client that may step at a time.
#include "interpreter/bench.h"

#include <utility>

namespace halsim {

Bench::Bench(halhost::Host &host) : host_(host)
{
    register_host_commands(table_);
    register_record_commands(table_);
    register_kins_commands(table_);
    register_explore_commands(table_);
    register_compare_commands(table_);
    register_campaign_commands(table_);
    register_shell_commands(table_);
    host_.set_message_sink([this](std::string_view text) { show(text, false); });
    host_.take_messages(); // expect-messages counts from here
}

Bench::~Bench()
{
    close_servers();
    host_.stop();
    clear_states();
    host_.set_message_sink(nullptr);
}

void Bench::clear_states()
{
    // One at a time, without the lock: a state going (the console) may wait
    // for a client that is making another one.
    for (;;) {
        std::shared_ptr<void> last;
        {
            std::lock_guard lock(states_mutex_);
            if (states_.empty())
                return;
            last = std::move(states_.back().second);
            states_.pop_back();
        }
        last.reset();
    }
}

int Bench::add_listener(Listener listener)
{
    std::lock_guard lock(listeners_mutex_);
    int id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void Bench::remove_listener(int id)
{
    std::lock_guard lock(listeners_mutex_); // once it returns, the listener is not being called
    listeners_.erase(id);
}

void Bench::show(std::string_view text, bool realtime)
{
    std::lock_guard lock(listeners_mutex_);
    for (auto &[id, listener] : listeners_)
        listener(text, realtime);
}

void Bench::Stepping::release() noexcept
{
    if (!bench_)
        return;
    std::lock_guard lock(bench_->stepping_mutex_);
    if (--bench_->stepping_depth_ == 0) {
        bench_->stepper_ = nullptr;
        bench_->stepping_what_.clear();
    }
    bench_ = nullptr;
}

namespace {

// As many as the host keeps for one taker.
constexpr std::size_t max_kept_messages = 100000;

} // namespace

void Bench::collect_messages()
{
    std::uint64_t lost = 0;
    std::vector<std::string> texts = host_.take_messages(&lost);
    for (auto &[client, m] : messages_) {
        m.lost += lost;
        for (const auto &t : texts) {
            if (m.texts.size() < max_kept_messages)
                m.texts.push_back(t);
            else
                ++m.lost;
        }
    }
}

void Bench::open_messages(const void *client)
{
    std::lock_guard lock(messages_mutex_);
    collect_messages(); // what came before belongs to the others
    messages_[client];
}

void Bench::close_messages(const void *client)
{
    std::lock_guard lock(messages_mutex_);
    messages_.erase(client);
}

std::vector<std::string> Bench::take_messages(const void *client, std::uint64_t &lost)
{
    std::lock_guard lock(messages_mutex_);
    collect_messages();
    Messages &m = messages_[client];
    lost = std::exchange(m.lost, 0);
    return std::exchange(m.texts, {});
}

Bench::Stepping Bench::hold_stepping(const void *client, const std::string &what)
{
    std::lock_guard lock(stepping_mutex_);
    if (stepper_ && stepper_ != client)
        throw halhost::Error("the machine is being stepped by " + stepping_what_ + "; refused, not queued: try again when it is done");
    if (!stepper_) {
        stepper_ = client;
        stepping_what_ = what;
    }
    ++stepping_depth_;
    return Stepping(this);
}

std::string Bench::start(const void *client, const std::string &what, const halhost::StartOptions &options)
{
    // Held while the host starts: a stepper that comes meanwhile is refused by the host.
    Stepping hold = hold_stepping(client, what);
    if (host_.running())
        throw halhost::Error("threads already run; stop them first");
    // While threads run, the host's drain thread shows the messages the
    // periods queue.
    host_.set_message_sink([this](std::string_view text) { show(text, true); });
    try {
        return host_.start(options);
    } catch (...) {
        host_.set_message_sink([this](std::string_view text) { show(text, false); });
        throw;
    }
}

void Bench::stop()
{
    host_.stop();
    host_.set_message_sink([this](std::string_view text) { show(text, false); });
}

int Bench::on_close(std::function<void()> stop)
{
    std::lock_guard lock(clients_mutex_);
    int id = next_closer_++;
    closers_.emplace(id, std::move(stop));
    return id;
}

void Bench::remove_on_close(int id)
{
    std::lock_guard lock(clients_mutex_);
    closers_.erase(id);
}

void Bench::close_servers()
{
    for (;;) {
        std::function<void()> stop;
        {
            std::lock_guard lock(clients_mutex_);
            if (closers_.empty())
                return;
            auto last = std::prev(closers_.end());
            stop = std::move(last->second);
            closers_.erase(last);
        }
        stop(); // without the lock: it may wait for clients that finish a line
    }
}

} // namespace halsim
