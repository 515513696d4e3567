#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/thread/once.hpp>

#include <atomic>
#include <new>

namespace Util {

// A process-wide object made on first use and never destroyed, so that it can still be used
// while other static objects are torn down at exit. A constructor that throws leaves the
// once-flag unset and the next call tries again.
template <typename T>
class Singleton : private boost::noncopyable {
public:
    static T* instance() {
        boost::call_once(flag, [] {
            alignas(T) static unsigned char storage[sizeof(T)];
            _t.store(::new (static_cast<void*>(storage)) T());
        });
        return _t.load();
    }

    // The object when it was made; never makes it.
    static T* existing() { return _t.load(); }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    static inline boost::once_flag flag = BOOST_ONCE_INIT;
    static inline std::atomic<T*> _t{nullptr};
};

}  // namespace Util
