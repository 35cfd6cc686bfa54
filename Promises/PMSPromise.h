/*
 * A settle-once promise whose copies share one State. Operators such as then, catch_, recover,
 * always, validate, delay and timeout each start a new pending promise fed through observeOnQueue
 * or chainOnQueue, and resolveOn turns what a callback returns, a PMSResolution, into a settlement
 * or into adopting another promise. The static creators (do_, async, all, any, race, attempts and
 * the wrap helpers) likewise start a pending result and resolve it from work dispatched on a
 * queue. Every promise that starts pending counts once in dispatchGroup() until it settles or its
 * State is destroyed, and each overload without a queue uses defaultDispatchQueue().
 */
#pragma once

#include "Promises/PMSPromiseBase.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace PMS {

// Declared ahead so PMSResolution can name PMSPromise<T>; neither is instantiated until after the
// full definition below.
template<class T>
class PMSPromise;

// What a transform may hand back: a value (fulfils), an error (rejects) or a promise
// (its outcome is adopted).
template<class T>
class PMSResolution {
public:
    // Being implicit, these let a callback return a T, an Error or a PMSPromise<T> where a
    // PMSResolution<T> is expected, as catch_ and validate do.
    PMSResolution(const T &value) : m_v(value) {}
    PMSResolution(T &&value) : m_v(std::move(value)) {}
    PMSResolution(const Error &error) : m_v(error) {}
    PMSResolution(const PMSPromise<T> &promise) : m_v(promise) {}

    // Exactly one accessor gives non-null, chosen by variant index: 0 value, 1 error, 2 promise.
    const T *value() const { return std::get_if<0>(&m_v); }
    const Error *error() const { return std::get_if<1>(&m_v); }
    const PMSPromise<T> *promise() const { return std::get_if<2>(&m_v); }

private:
    std::variant<T, Error, PMSPromise<T>> m_v;
};

// An element of all/any/race: a promise, a plain value or an error.
template<class T>
using PMSItem = PMSResolution<T>;

// A value or the error of one promise of `any`.
template<class T>
using PMSValueOrError = std::variant<T, Error>;

namespace detail {
// Maps a callback's return type to the value type of the promise it makes: a plain R stays R,
// while PMSPromise<X> and PMSResolution<X> both give X. So a then callback returning
// PMSPromise<int> yields PMSPromise<int>, not a promise of a promise.
template<class R>
struct ResolutionTraits {
    using type = R;
    static PMSResolution<R> make(R r) { return PMSResolution<R>(std::move(r)); }
};
template<class X>
struct ResolutionTraits<PMSPromise<X>> {
    using type = X;
    static PMSResolution<X> make(PMSPromise<X> p) { return PMSResolution<X>(p); }
};
template<class X>
struct ResolutionTraits<PMSResolution<X>> {
    using type = X;
    static PMSResolution<X> make(PMSResolution<X> r) { return r; }
};

// Calls f with the value, or with nothing when f takes no argument.
template<class F, class T>
decltype(auto) invokeWith(F &f, const T &value)
{
    // Chosen at compile time: a callback that takes no argument is called without the value, so
    // then accepts either kind.
    if constexpr (std::is_invocable_v<F &, const T &>)
        return f(value);
    else
        return f();
}
template<class F, class T>
using InvokeResult = decltype(invokeWith(std::declval<F &>(), std::declval<const T &>()));

template<class R>
struct ResultOf {
    using type = typename ResolutionTraits<R>::type;
};
// A callback returning void gives a promise of PMSVoid.
template<>
struct ResultOf<void> {
    using type = PMSVoid;
};

// Runs f and turns what it returns into a resolution (void gives PMSVoid).
template<class U, class Call>
PMSResolution<U> resolutionOf(Call &&call)
{
    using R = decltype(call());
    // void cannot be held, so the call runs for its effect and the result is fulfilled with
    // PMSVoid{}.
    if constexpr (std::is_void_v<R>) {
        call();
        return PMSResolution<U>(PMSVoid{});
    } else {
        return ResolutionTraits<R>::make(call());
    }
}
} // namespace detail

// A value that starts pending and settles once: fulfilled with a value or rejected
// with an error. Copies are handles to one shared promise. Callbacks always run
// asynchronously on the queue they were registered with, never inline.
template<class T>
class PMSPromise : public PMSPromiseBase {
    // Shared by every copy through m_s; the outcome fields are set once, by settle or by
    // resolvedWith for an already known value or error.
    struct State {
        std::mutex mutex;
        int state = 0; // 0 pending, 1 fulfilled, 2 rejected
        std::optional<T> value;
        std::optional<Error> error;
        // Observers registered while pending; settle takes them all out and calls each once with
        // the final state code.
        std::vector<std::function<void(int)>> observers;
        // Kept alive only while pending and released as settle returns.
        std::vector<std::shared_ptr<const void>> pendingObjects;
        // True while this promise counts in dispatchGroup(); settle clears it, so settle and the
        // destructor between them leave at most once, and a promise dropped while still pending
        // leaves from the destructor.
        bool inGroup = false;
        ~State()
        {
            if (inGroup)
                PMSPromiseBase::dispatchGroup().leave();
        }
    };

public:
    using ValueType = T;

    // --- core ---
    static PMSPromise pendingPromise()
    {
        // The promise counts in dispatchGroup() until it settles or its State is destroyed.
        PMSPromise p;
        p.m_s->inGroup = true;
        dispatchGroup().enter();
        return p;
    }
    // A value or error settles at once without entering the group; a promise makes this one
    // pending, counted in the group, until the adopted one settles, observed on the default queue.
    static PMSPromise resolvedWith(const PMSResolution<T> &resolution)
    {
        PMSPromise p;
        if (const T *v = resolution.value()) {
            p.m_s->state = 1;
            p.m_s->value = *v;
        } else if (const Error *e = resolution.error()) {
            p.m_s->state = 2;
            p.m_s->error = *e;
        } else {
            p.m_s->inGroup = true;
            dispatchGroup().enter();
            p.resolveOn(defaultDispatchQueue(), resolution);
        }
        return p;
    }

    // An error rejects; a promise is adopted (observed on the default queue).
    void fulfill(const PMSResolution<T> &resolution) const { resolveOn(defaultDispatchQueue(), resolution); }
    void reject(const Error &error) const { settle(2, std::nullopt, error); }

    bool isPending() const { return state() == 0; }
    bool isFulfilled() const { return state() == 1; }
    bool isRejected() const { return state() == 2; }
    std::optional<T> value() const
    {
        std::lock_guard lock(m_s->mutex);
        return m_s->value;
    }
    std::optional<Error> error() const
    {
        std::lock_guard lock(m_s->mutex);
        return m_s->error;
    }

    // Ties the object's lifetime to the pending period: once the promise has settled it is not
    // stored at all.
    void addPendingObject(std::shared_ptr<const void> object) const
    {
        requireParameter(object != nullptr, "object");
        std::lock_guard lock(m_s->mutex);
        if (m_s->state == 0)
            m_s->pendingObjects.push_back(std::move(object));
    }

    void observeOnQueue(const QueuePtr &queue, std::function<void(const T &)> onFulfill,
                        std::function<void(const Error &)> onReject) const
    {
        requireParameter(queue != nullptr, "queue");
        requireParameter(bool(onFulfill), "onFulfill");
        requireParameter(bool(onReject), "onReject");
        // The value or error is copied into the dispatched work, so the callback gets its own copy
        // whichever thread runs it.
        auto schedule = [queue, onFulfill, onReject](int state, const std::optional<T> &value,
                                                     const std::optional<Error> &error) {
            if (state == 1)
                dispatchInGroup(queue, [onFulfill, value] { onFulfill(*value); });
            else
                dispatchInGroup(queue, [onReject, error] { onReject(*error); });
        };
        std::unique_lock lock(m_s->mutex);
        if (m_s->state == 0) {
            // The observer reads the outcome when it is called: by then it is fixed.
            State *s = m_s.get();
            // The observer holds a raw State pointer: it is stored inside that State's own
            // observers, so a shared_ptr there would keep the State alive through itself; settle
            // calls it while its own handle keeps the State alive.
            m_s->observers.push_back([schedule, s](int state) { schedule(state, s->value, s->error); });
            return;
        }
        // Already settled: the outcome is copied under the lock and scheduled after unlocking, so
        // no queue call is made while the mutex is held.
        const int state = m_s->state;
        const std::optional<T> value = m_s->value;
        const std::optional<Error> error = m_s->error;
        lock.unlock();
        schedule(state, value, error);
    }

    // Resolves a new pending promise with what the handlers return, on the same queue, so a
    // returned promise is adopted there. A null chainedReject passes the error on; a null
    // chainedFulfill passes the value on, converted to U where T converts to U.
    template<class U>
    PMSPromise<U> chainOnQueue(const QueuePtr &queue, std::function<PMSResolution<U>(const T &)> chainedFulfill,
                               std::function<PMSResolution<U>(const Error &)> chainedReject) const
    {
        requireParameter(queue != nullptr, "queue");
        auto result = PMSPromise<U>::pendingPromise();
        observeOnQueue(
            queue,
            [queue, result, chainedFulfill](const T &value) {
                if (chainedFulfill) {
                    result.resolveOn(queue, chainedFulfill(value));
                } else if constexpr (std::is_convertible_v<const T &, U>) {
                    result.resolveOn(queue, PMSResolution<U>(U(value)));
                }
            },
            [queue, result, chainedReject](const Error &error) {
                result.resolveOn(queue, chainedReject ? chainedReject(error) : PMSResolution<U>(error));
            });
        return result;
    }

    QString description() const
    {
        // The address is that of the shared State, so every copy of one promise shows the same
        // address; a fulfilled int 42 reads "<PMSPromise 0x…> Fulfilled: 42".
        const QString address = QStringLiteral("0x%1").arg(quintptr(m_s.get()), 0, 16);
        std::lock_guard lock(m_s->mutex);
        if (m_s->state == 1)
            return QStringLiteral("<PMSPromise %1> Fulfilled: %2").arg(address, describeValue(*m_s->value));
        if (m_s->state == 2)
            return QStringLiteral("<PMSPromise %1> Rejected: %2").arg(address, m_s->error->localizedDescription());
        return QStringLiteral("<PMSPromise %1> Pending").arg(address);
    }

    // Resolves with the resolution; a promise is adopted by observing it on `queue`.
    void resolveOn(const QueuePtr &queue, const PMSResolution<T> &resolution) const
    {
        // A value or error settles now; a promise is adopted by observing it on queue, with self
        // copied into the handlers so this promise stays alive until the other settles.
        if (const T *v = resolution.value()) {
            settle(1, *v, std::nullopt);
        } else if (const Error *e = resolution.error()) {
            settle(2, std::nullopt, *e);
        } else {
            const PMSPromise self = *this;
            resolution.promise()->observeOnQueue(
                queue, [self](const T &value) { self.settle(1, value, std::nullopt); },
                [self](const Error &error) { self.settle(2, std::nullopt, error); });
        }
    }

    // Identity, not value: two handles are equal when they share one State.
    bool operator==(const PMSPromise &other) const { return m_s == other.m_s; }

    // --- operators ---
    template<class F>
    auto then(const QueuePtr &queue, F work) const
    {
        using U = typename detail::ResultOf<detail::InvokeResult<F, T>>::type;
        // U is what work returns after unwrapping: a callback int to QString gives
        // PMSPromise<QString>, one returning PMSPromise<QString> gives the same, one returning
        // nothing gives PMSPromise<PMSVoid>. Errors pass on untouched since no reject handler is
        // given.
        requireParameter(queue != nullptr, "queue");
        return chainOnQueue<U>(
            queue,
            [work](const T &v) mutable { return detail::resolutionOf<U>([&] { return detail::invokeWith(work, v); }); },
            nullptr);
    }
    template<class F>
    auto then(F work) const
    {
        return then(defaultDispatchQueue(), std::move(work));
    }

    PMSPromise catch_(const QueuePtr &queue, std::function<void(const Error &)> reject) const
    {
        requireParameter(queue != nullptr, "queue");
        requireParameter(bool(reject), "reject");
        // The handler sees the error for its side effect only; the error is passed on, and a value
        // passes through unchanged.
        return chainOnQueue<T>(queue, nullptr, [reject](const Error &e) {
            reject(e);
            return PMSResolution<T>(e);
        });
    }
    PMSPromise catch_(std::function<void(const Error &)> reject) const
    {
        return catch_(defaultDispatchQueue(), std::move(reject));
    }

    template<class F>
    PMSPromise recover(const QueuePtr &queue, F recovery) const
    {
        requireParameter(queue != nullptr, "queue");
        // Only errors reach recovery; it may return a value, an error or a promise to adopt, while
        // values pass through.
        return chainOnQueue<T>(queue, nullptr, [recovery](const Error &e) mutable {
            return detail::resolutionOf<T>([&] { return recovery(e); });
        });
    }
    template<class F>
    PMSPromise recover(F recovery) const
    {
        return recover(defaultDispatchQueue(), std::move(recovery));
    }

    PMSPromise always(const QueuePtr &queue, std::function<void()> work) const
    {
        requireParameter(queue != nullptr, "queue");
        requireParameter(bool(work), "work");
        return chainOnQueue<T>(
            queue,
            [work](const T &v) {
                work();
                return PMSResolution<T>(v);
            },
            [work](const Error &e) {
                work();
                return PMSResolution<T>(e);
            });
    }
    PMSPromise always(std::function<void()> work) const { return always(defaultDispatchQueue(), std::move(work)); }

    PMSPromise validate(const QueuePtr &queue, std::function<bool(const T &)> predicate) const
    {
        requireParameter(queue != nullptr, "queue");
        requireParameter(bool(predicate), "predicate");
        return chainOnQueue<T>(
            queue,
            [predicate](const T &v) {
                if (predicate(v))
                    return PMSResolution<T>(v);
                return PMSResolution<T>(Error(kPMSPromiseErrorDomain, PMSPromiseErrorCodeValidationFailure));
            },
            nullptr);
    }
    PMSPromise validate(std::function<bool(const T &)> predicate) const
    {
        return validate(defaultDispatchQueue(), std::move(predicate));
    }

    // A value arrives after the interval; an error at once.
    PMSPromise delay(const QueuePtr &queue, double seconds) const
    {
        requireParameter(queue != nullptr, "queue");
        // The interval starts when the value is observed on queue, not when delay is called.
        auto result = pendingPromise();
        const auto ns = nanosecondsFromSeconds(seconds);
        observeOnQueue(
            queue,
            [queue, result, ns](const T &v) {
                dispatchInGroupAfter(queue, ns, [result, v] { result.settle(1, v, std::nullopt); });
            },
            [result](const Error &e) { result.reject(e); });
        return result;
    }
    PMSPromise delay(double seconds) const { return delay(defaultDispatchQueue(), seconds); }

    // The receiver is never cancelled; the timer holds the result only weakly.
    PMSPromise timeout(const QueuePtr &queue, double seconds) const
    {
        requireParameter(queue != nullptr, "queue");
        auto result = pendingPromise();
        // Whichever comes first settles the result: this promise's outcome or the timer's TimedOut
        // rejection; the later one is ignored by settle.
        observeOnQueue(
            queue, [result](const T &v) { result.settle(1, v, std::nullopt); },
            [result](const Error &e) { result.reject(e); });
        std::weak_ptr<State> weak = result.m_s;
        // If no handle to the result remains by then, lock fails and the timer does nothing rather
        // than keep the result alive.
        queue->asyncAfter(nanosecondsFromSeconds(seconds), [weak] {
            if (auto s = weak.lock())
                PMSPromise(s).reject(Error(kPMSPromiseErrorDomain, PMSPromiseErrorCodeTimedOut));
        });
        return result;
    }
    PMSPromise timeout(double seconds) const { return timeout(defaultDispatchQueue(), seconds); }

    template<class Item, class F>
    PMSPromise reduce(const QueuePtr &queue, const std::vector<Item> &items, F reducer) const
    {
        requireParameter(queue != nullptr, "queue");
        // Appends one link per item, in order: with start 0, items {1, 2, 3} and an adding reducer
        // the result is 6. No items returns this promise itself.
        PMSPromise current = *this;
        for (const Item &item : items) {
            current = current.template chainOnQueue<T>(
                queue,
                [reducer, item](const T &partial) mutable {
                    // A reducer may return a value, an error or a promise; an error skips the
                    // later links, which pass it on.
                    return detail::resolutionOf<T>([&] { return reducer(partial, item); });
                },
                nullptr);
        }
        return current;
    }
    template<class Item, class F>
    PMSPromise reduce(const std::vector<Item> &items, F reducer) const
    {
        return reduce(defaultDispatchQueue(), items, std::move(reducer));
    }

    // --- creating and combining ---
    template<class F>
    static PMSPromise do_(const QueuePtr &queue, F work)
    {
        requireParameter(queue != nullptr, "queue");
        // The result is pending and counted in the group before work is dispatched.
        auto result = pendingPromise();
        dispatchInGroup(queue, [queue, result, work]() mutable {
            // work's return is resolved on queue, so a promise it returns is adopted there.
            result.resolveOn(queue, detail::resolutionOf<T>([&] { return work(); }));
        });
        return result;
    }
    template<class F>
    static PMSPromise do_(F work)
    {
        return do_(defaultDispatchQueue(), std::move(work));
    }

    using Fulfill = std::function<void(const PMSResolution<T> &)>;
    using Reject = std::function<void(const Error &)>;
    static PMSPromise async(const QueuePtr &queue, std::function<void(Fulfill, Reject)> work)
    {
        requireParameter(queue != nullptr, "queue");
        requireParameter(bool(work), "work");
        // work is handed fulfill and reject and may call them later, from any thread; only the
        // first call settles the result.
        auto result = pendingPromise();
        dispatchInGroup(queue, [queue, result, work] {
            work([queue, result](const PMSResolution<T> &r) { result.resolveOn(queue, r); },
                 [result](const Error &e) { result.reject(e); });
        });
        return result;
    }
    static PMSPromise async(std::function<void(Fulfill, Reject)> work)
    {
        return async(defaultDispatchQueue(), std::move(work));
    }

    static PMSPromise<std::vector<T>> all(const QueuePtr &queue, const std::vector<PMSItem<T>> &items)
    {
        requireParameter(queue != nullptr, "queue");
        // An empty list fulfils at once with an empty vector without touching queue.
        if (items.empty())
            return PMSPromise<std::vector<T>>::resolvedWith(std::vector<T>{});
        return PMSPromise<std::vector<T>>::async(queue, [queue, items](auto fulfill, auto reject) {
            std::vector<PMSPromise> promises;
            for (const auto &item : items) {
                // An error item rejects at once, before any promise is observed.
                if (const Error *e = item.error()) {
                    reject(*e);
                    return;
                }
                // Plain values are wrapped in already fulfilled promises so every item is read the
                // same way.
                promises.push_back(item.promise() ? *item.promise() : resolvedWith(*item.value()));
            }
            for (const auto &promise : promises) {
                // Any rejection rejects the result; the first one wins.
                promise.observeOnQueue(
                    queue,
                    [promises, fulfill](const T &) {
                        // Each fulfilment rescans every promise in item order and stops at the
                        // first not yet fulfilled; only a scan that finds all of them fulfilled
                        // builds the vector. For {p1, 7, p2} the result is {v1, 7, v2}.
                        std::vector<T> values;
                        for (const auto &p : promises) {
                            auto v = p.value();
                            if (!v || !p.isFulfilled())
                                return;
                            values.push_back(*v);
                        }
                        // Several observers can reach this once all are fulfilled; settle keeps
                        // only the first call.
                        fulfill(values);
                    },
                    reject);
            }
        });
    }
    static PMSPromise<std::vector<T>> all(const std::vector<PMSItem<T>> &items)
    {
        return all(defaultDispatchQueue(), items);
    }

    static PMSPromise<std::vector<PMSValueOrError<T>>> any(const QueuePtr &queue, const std::vector<PMSItem<T>> &items)
    {
        using Combined = std::vector<PMSValueOrError<T>>;
        requireParameter(queue != nullptr, "queue");
        if (items.empty())
            return PMSPromise<Combined>::resolvedWith(Combined{});
        return PMSPromise<Combined>::async(queue, [queue, items](auto fulfill, auto reject) {
            std::vector<PMSPromise> promises;
            // Values and errors alike are wrapped in already settled promises, so an error item
            // does not end the wait as it does in all.
            for (const auto &item : items) {
                if (item.promise())
                    promises.push_back(*item.promise());
                else if (item.value())
                    promises.push_back(resolvedWith(*item.value()));
                else
                    promises.push_back(resolvedWith(*item.error()));
            }
            // Runs after each settlement and does nothing while any promise is pending; then it
            // lists each outcome in item order.
            auto settledOne = [promises, fulfill, reject](const std::optional<Error> &lastError) {
                Combined combined;
                bool anyFulfilled = false;
                for (const auto &p : promises) {
                    if (p.isPending())
                        return;
                    if (p.isFulfilled()) {
                        anyFulfilled = true;
                        combined.emplace_back(std::in_place_index<0>, *p.value());
                    } else {
                        combined.emplace_back(std::in_place_index<1>, *p.error());
                    }
                }
                // Fulfils when at least one promise fulfilled; otherwise every one rejected, so
                // the run that got here came from a reject observer, lastError holds that error
                // and it becomes the rejection.
                if (anyFulfilled)
                    fulfill(combined);
                else
                    reject(*lastError);
            };
            for (const auto &promise : promises) {
                promise.observeOnQueue(
                    queue, [settledOne](const T &) { settledOne(std::nullopt); },
                    [settledOne](const Error &e) { settledOne(e); });
            }
        });
    }
    static PMSPromise<std::vector<PMSValueOrError<T>>> any(const std::vector<PMSItem<T>> &items)
    {
        return any(defaultDispatchQueue(), items);
    }

    static PMSPromise race(const QueuePtr &queue, const std::vector<PMSItem<T>> &items)
    {
        requireParameter(queue != nullptr, "queue");
        // Unlike all and any, an empty list is a programming error.
        if (items.empty())
            throw PMSProgrammingError("No promises to observe");
        return async(queue, [queue, items](Fulfill fulfill, Reject reject) {
            for (const auto &item : items) {
                // A value or error item settles the result at once with that item, and no promise
                // is observed; an error item rejects.
                if (!item.promise()) {
                    fulfill(item);
                    return;
                }
            }
            // Otherwise the first promise to settle decides; later outcomes are ignored by settle.
            for (const auto &item : items)
                item.promise()->observeOnQueue(
                    queue, [fulfill](const T &v) { fulfill(v); }, reject);
        });
    }
    static PMSPromise race(const std::vector<PMSItem<T>> &items) { return race(defaultDispatchQueue(), items); }

    // --- retry ---
    using RetryCondition = std::function<bool(qint64 retriesLeft, const Error &error)>;
    // count is the number of retries after the first try: count 2 allows up to three calls of
    // work.
    template<class F>
    static PMSPromise attempts(const QueuePtr &queue, qint64 count, double delaySeconds, RetryCondition condition,
                               F work)
    {
        requireParameter(queue != nullptr, "queue");
        // Shared by every attempt: the result, the queue and delay for retries, the condition and
        // the wrapped work.
        auto state = std::make_shared<RetryState>();
        state->result = pendingPromise();
        state->queue = queue;
        state->delay = nanosecondsFromSeconds(delaySeconds);
        state->condition = std::move(condition);
        state->work = [work]() mutable { return detail::resolutionOf<T>([&] { return work(); }); };
        // The first attempt runs here, on the calling thread; only retries are dispatched to queue
        // after the delay.
        retryAttempt(state, count);
        return state->result;
    }
    template<class F>
    static PMSPromise attempts(qint64 count, double delaySeconds, RetryCondition condition, F work)
    {
        return attempts(defaultDispatchQueue(), count, delaySeconds, std::move(condition), std::move(work));
    }
    template<class F>
    static PMSPromise attempts(const QueuePtr &queue, qint64 count, F work)
    {
        // One second between tries and no condition, so every error is retried while retries
        // remain.
        return attempts(queue, count, 1.0, nullptr, std::move(work));
    }
    template<class F>
    static PMSPromise attempts(qint64 count, F work)
    {
        return attempts(defaultDispatchQueue(), count, 1.0, nullptr, std::move(work));
    }
    template<class F>
    static PMSPromise retry(const QueuePtr &queue, F work)
    {
        return attempts(queue, 1, std::move(work));
    }
    template<class F>
    static PMSPromise retry(F work)
    {
        return attempts(defaultDispatchQueue(), 1, std::move(work));
    }

    // --- completion wrappers ---
    template<class W>
    static PMSPromise wrapObjectCompletion(const QueuePtr &queue, W work)
    {
        // The handler takes only a value, so a promise made this way is never rejected through it.
        return async(queue, [work](Fulfill fulfill, Reject) mutable { work([fulfill](const T &v) { fulfill(v); }); });
    }
    template<class W>
    static PMSPromise wrapObjectCompletion(W work)
    {
        return wrapObjectCompletion(defaultDispatchQueue(), std::move(work));
    }
    template<class W>
    static PMSPromise wrapObjectOrErrorCompletion(const QueuePtr &queue, W work)
    {
        return async(queue, [work](Fulfill fulfill, Reject reject) mutable {
            // The handler takes the value, then the optional error; a present error wins and the
            // value is ignored.
            work([fulfill, reject](const T &v, const std::optional<Error> &e) {
                if (e)
                    reject(*e);
                else
                    fulfill(v);
            });
        });
    }
    template<class W>
    static PMSPromise wrapObjectOrErrorCompletion(W work)
    {
        return wrapObjectOrErrorCompletion(defaultDispatchQueue(), std::move(work));
    }
    template<class W>
    static PMSPromise wrapErrorOrObjectCompletion(const QueuePtr &queue, W work)
    {
        return async(queue, [work](Fulfill fulfill, Reject reject) mutable {
            work([fulfill, reject](const std::optional<Error> &e, const T &v) {
                if (e)
                    reject(*e);
                else
                    fulfill(v);
            });
        });
    }
    template<class W>
    static PMSPromise wrapErrorOrObjectCompletion(W work)
    {
        return wrapErrorOrObjectCompletion(defaultDispatchQueue(), std::move(work));
    }

    // For promises of two values (T a std::tuple of two): the handler gets both and an
    // error. A value that may be absent is given a type that can be empty (an
    // optional), so an absent one is kept in its place, as a null object would be.
    template<class W>
    static PMSPromise wrap2ObjectsOrErrorCompletion(const QueuePtr &queue, W work) requires(std::tuple_size_v<T> == 2)
    {
        using A = std::tuple_element_t<0, T>;
        using B = std::tuple_element_t<1, T>;
        return async(queue, [work](Fulfill fulfill, Reject reject) mutable {
            // The two values are packed into T in order; an error wins over both.
            work([fulfill, reject](const A &first, const B &second, const std::optional<Error> &e) {
                if (e)
                    reject(*e);
                else
                    fulfill(T(first, second));
            });
        });
    }
    template<class W>
    static PMSPromise wrap2ObjectsOrErrorCompletion(W work) requires(std::tuple_size_v<T> == 2)
    {
        return wrap2ObjectsOrErrorCompletion(defaultDispatchQueue(), std::move(work));
    }

    // For promises of no value. The boolean, integer and double wrappers are
    // wrapObjectCompletion / wrapObjectOrErrorCompletion of bool, qint64 and double.
    template<class W>
    static PMSPromise wrapCompletion(const QueuePtr &queue, W work) requires std::is_same_v<T, PMSVoid>
    {
        return async(queue, [work](Fulfill fulfill, Reject) mutable { work([fulfill] { fulfill(PMSVoid{}); }); });
    }
    template<class W>
    static PMSPromise wrapCompletion(W work) requires std::is_same_v<T, PMSVoid>
    {
        return wrapCompletion(defaultDispatchQueue(), std::move(work));
    }
    template<class W>
    static PMSPromise wrapErrorCompletion(const QueuePtr &queue, W work) requires std::is_same_v<T, PMSVoid>
    {
        return async(queue, [work](Fulfill fulfill, Reject reject) mutable {
            work([fulfill, reject](const std::optional<Error> &e) {
                if (e)
                    reject(*e);
                else
                    fulfill(PMSVoid{});
            });
        });
    }
    template<class W>
    static PMSPromise wrapErrorCompletion(W work) requires std::is_same_v<T, PMSVoid>
    {
        return wrapErrorCompletion(defaultDispatchQueue(), std::move(work));
    }

private:
    template<class>
    friend class PMSPromise;
    // Private, so outside code makes new promises only through the static creators, which decide
    // whether the promise counts in the group.
    PMSPromise() : m_s(std::make_shared<State>()) {}
    // Wraps an existing State, as timeout's timer does once its weak pointer locks.
    explicit PMSPromise(std::shared_ptr<State> s) : m_s(std::move(s)) {}

    int state() const
    {
        std::lock_guard lock(m_s->mutex);
        return m_s->state;
    }

    // The first call wins: under the lock it fixes the outcome and takes out the observers,
    // pending objects and group flag; outside the lock it runs the observers and then leaves the
    // group. The pending objects are released as this function returns.
    void settle(int newState, std::optional<T> value, std::optional<Error> error) const
    {
        std::vector<std::function<void(int)>> observers;
        std::vector<std::shared_ptr<const void>> pendingObjects;
        bool leaveGroup = false;
        {
            std::lock_guard lock(m_s->mutex);
            // Already settled: later fulfils, rejects or timer firings end here.
            if (m_s->state != 0)
                return;
            m_s->state = newState;
            m_s->value = std::move(value);
            m_s->error = std::move(error);
            observers.swap(m_s->observers);
            pendingObjects.swap(m_s->pendingObjects);
            leaveGroup = std::exchange(m_s->inGroup, false);
        }
        // The outcome is fixed now; observers only schedule work on their queues.
        for (const auto &observer : observers)
            observer(newState);
        // Leaving only after the observers have run means their dispatches happen before this
        // promise stops counting in the group.
        if (leaveGroup)
            dispatchGroup().leave();
    }

    // Numbers go through QString::number, string-like types directly, anything else as the
    // implementation's type name from typeid in angle brackets.
    static QString describeValue(const T &value)
    {
        if constexpr (std::is_arithmetic_v<T>)
            return QString::number(value);
        else if constexpr (std::is_convertible_v<T, QString>)
            return QString(value);
        else
            return QStringLiteral("<%1>").arg(QString::fromLatin1(typeid(T).name()));
    }

    struct RetryState {
        PMSPromise result;
        QueuePtr queue;
        std::chrono::nanoseconds delay{0};
        RetryCondition condition;
        std::function<PMSResolution<T>()> work;
    };

    // Runs work once; handle settles the result or schedules the next attempt.
    static void retryAttempt(const std::shared_ptr<RetryState> &state, qint64 retriesLeft)
    {
        auto handle = [state, retriesLeft](const std::optional<T> &value, const std::optional<Error> &error) {
            if (!error) {
                state->result.settle(1, value, std::nullopt);
                return;
            }
            // With count 2 and no condition: the first failure is seen with retriesLeft 2 and
            // retries with 1, then with 0, and the third failure rejects the result with that last
            // error. A condition returning false rejects at once.
            if (retriesLeft > 0 && (!state->condition || state->condition(retriesLeft, *error))) {
                dispatchInGroupAfter(state->queue, state->delay,
                                     [state, retriesLeft] { retryAttempt(state, retriesLeft - 1); });
                return;
            }
            state->result.reject(*error);
        };
        const PMSResolution<T> outcome = state->work();
        // A promise returned by work is observed on the queue; a value or error is handled at
        // once.
        if (const PMSPromise *p = outcome.promise()) {
            p->observeOnQueue(
                state->queue, [handle](const T &v) { handle(v, std::nullopt); },
                [handle](const Error &e) { handle(std::nullopt, e); });
        } else if (const T *v = outcome.value()) {
            handle(*v, std::nullopt);
        } else {
            handle(std::nullopt, *outcome.error());
        }
    }

    std::shared_ptr<State> m_s;
};

// Both promises' values once both are fulfilled; the first rejection otherwise.
template<class A, class B>
PMSPromise<std::tuple<A, B>> PMSPromiseAll(const QueuePtr &queue, const PMSPromise<A> &a, const PMSPromise<B> &b)
{
    PMSPromiseBase::requireParameter(queue != nullptr, "queue");
    // Fulfils with both values in order once both are fulfilled: check runs after each fulfilment
    // and only a run that finds both values calls fulfill. Either rejection rejects the result,
    // and only the first one counts.
    return PMSPromise<std::tuple<A, B>>::async(queue, [queue, a, b](auto fulfill, auto reject) {
        auto check = [a, b, fulfill] {
            auto va = a.value();
            auto vb = b.value();
            if (va && vb)
                fulfill(std::tuple<A, B>(*va, *vb));
        };
        a.observeOnQueue(
            queue, [check](const A &) { check(); }, reject);
        b.observeOnQueue(
            queue, [check](const B &) { check(); }, reject);
    });
}

} // namespace PMS
