#pragma once
// The console output multiplexor of the common-library context: a collection
// of output multiplexors under a recursive lock, emptied when the context ends.
#include <set>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace io {

class CCoutMultiplexor {
public:
    CCoutMultiplexor() = default;
    CCoutMultiplexor(const CCoutMultiplexor&) = delete;
    CCoutMultiplexor& operator=(const CCoutMultiplexor&) = delete;

    // Under the lock: when the collection is not empty, logs "Clearing collection
    // of cout multiplexors." on the "cli" section and empties it.
    void Clear();

protected:
    boost::recursive_mutex lock_;
    std::set<boost::shared_ptr<void>> multiplexors_;
};

}  // namespace io
