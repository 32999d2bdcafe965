#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::net {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> workers;
    std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) impl_->workers.emplace_back([this] { impl_->context.run(); });
}

Runtime::~Runtime() {
    stop();
}

asio::io_context& Runtime::context() {
    return impl_->context;
}

void Runtime::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->workers)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

bool Runtime::stopped() const {
    return impl_->stopped.load();
}

std::thread spawn_oneshot_thread(std::function<void(asio::io_context&)> fn) {
    return std::thread([fn = std::move(fn)] {
        asio::io_context context(1);
        fn(context);
        context.run();
    });
}

std::thread spawn_oneshot_thread(std::function<void(asio::io_context&)> fn,
                                 std::function<void(const std::string&)> on_context_failure) {
    return std::thread([fn = std::move(fn), on_context_failure = std::move(on_context_failure)] {
        std::optional<asio::io_context> context;
        try {
            context.emplace(1);
        } catch (const std::exception& e) {
            if (on_context_failure) on_context_failure(e.what());
            return;
        }
        fn(*context);
        context->run();
    });
}

}  // namespace tolvek::net
