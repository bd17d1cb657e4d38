// Task<T>: a coroutine that the command's engine runs, so that a flow
// written as plain sequential code (send a SET, wait for the answer, sleep,
// send a GET) waits for the network without blocking the thread, and many
// flows (one per agent) share one select loop.
//
// A Task starts suspended. Awaiting it from another coroutine starts it and
// resumes the awaiting one when it returns (symmetric transfer, so long
// chains use no stack). The engine starts top-level tasks with start() and
// polls done(). A Task owns its frame and destroys it; it is move-only.
// Exceptions are not used by the command: one escaping a task terminates.
#ifndef TOOLS_IMAGECHECK_TASK_H
#define TOOLS_IMAGECHECK_TASK_H

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace imagecheck {

template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> value;
        std::coroutine_handle<> continuation;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                const std::coroutine_handle<> next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_value(T v) { value = std::move(v); }
        void unhandled_exception() noexcept { std::terminate(); }
    };

    Task() = default;
    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Awaited from a coroutine: runs this task, then resumes the awaiter.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return std::move(*handle_.promise().value); }

    // Top level: runs the task until it first waits (or ends).
    void start() { handle_.resume(); }
    bool done() const { return handle_ && handle_.done(); }
    // Only after done().
    T &result() { return *handle_.promise().value; }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace imagecheck

#endif
