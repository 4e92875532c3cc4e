#pragma once
// Packets of the reconnectable transport and the pooled allocator of their buffers.
//
// A packet is one buffer, exactly as it travels: a 13-byte header (type u8,
// payload size u32, serial i64; little-endian) and the payload. Buffers come in
// size classes (a nominal size + 256); each class keeps a bounded pool of free
// buffers. Packets move between queues, the history and the stages as counted
// handles, never as copies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace alglib::reconnect {

enum packet_type_t : std::uint8_t {
    packet_data = 0,
    packet_confirmation = 1,
    packet_stop_request = 2,
    packet_stop_confirmation = 3,
};

constexpr std::size_t kPacketHeaderSize = 13;

class data_packet_t {
public:
    explicit data_packet_t(std::size_t bufferLength);

    std::uint8_t type() const { return buffer_[0]; }
    // Range-tested: a value that is no byte throws "Unable to cast value from [%1] to [%2]. Value: [%3]".
    void set_type(std::uint64_t type);
    std::uint32_t payload_size() const;
    // Range-tested to 32 bits.
    void set_payload_size(std::uint64_t size);
    std::int64_t serial() const;
    void set_serial(std::int64_t serial);

    std::uint8_t* data() { return buffer_.get(); }
    const std::uint8_t* data() const { return buffer_.get(); }
    std::uint8_t* payload() { return buffer_.get() + kPacketHeaderSize; }
    const std::uint8_t* payload() const { return buffer_.get() + kPacketHeaderSize; }
    // Buffer length minus the header.
    std::uint64_t capacity() const { return length_ - kPacketHeaderSize; }
    std::size_t length() const { return length_; }
    // Header and payload as they go on the wire.
    std::size_t wire_size() const { return kPacketHeaderSize + payload_size(); }

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t length_;
};

}  // namespace alglib::reconnect

namespace pool {

// Free buffers of one size class; a pool starts empty and fills as buffers come back.
template <class T>
class CObjPool : public std::enable_shared_from_this<CObjPool<T>> {
public:
    struct TFreeObjRec {
        T* obj = nullptr;
        int* counter = nullptr;
    };

    // A counted reference to a buffer of the pool; the last one gives it back.
    class handle_t {
    public:
        handle_t() = default;
        handle_t(const handle_t& other) { assign(other); }
        handle_t(handle_t&& other) noexcept
            : counter_(other.counter_), obj_(other.obj_), pool_(other.pool_), keep_(std::move(other.keep_)) {
            other.counter_ = nullptr;
            other.obj_ = nullptr;
            other.pool_ = nullptr;
        }
        handle_t& operator=(const handle_t& other) {
            if (this != &other) {
                release();
                assign(other);
            }
            return *this;
        }
        handle_t& operator=(handle_t&& other) noexcept {
            if (this != &other) {
                release();
                counter_ = other.counter_;
                obj_ = other.obj_;
                pool_ = other.pool_;
                keep_ = std::move(other.keep_);
                other.counter_ = nullptr;
                other.obj_ = nullptr;
                other.pool_ = nullptr;
            }
            return *this;
        }
        ~handle_t() { release(); }

        void release() noexcept {
            if (!obj_) return;
            CObjPool* pool = pool_;
            std::shared_ptr<CObjPool> keep = std::move(keep_);
            pool->drop(obj_, counter_);
            counter_ = nullptr;
            obj_ = nullptr;
            pool_ = nullptr;
        }

        T* get() const { return obj_; }
        T* operator->() const { return obj_; }
        T& operator*() const { return *obj_; }
        explicit operator bool() const { return obj_ != nullptr; }
        CObjPool* owner() const { return pool_; }
        int use_count() const;

    private:
        friend class CObjPool;
        handle_t(int* counter, T* obj, std::shared_ptr<CObjPool> pool)
            : counter_(counter), obj_(obj), pool_(pool.get()), keep_(std::move(pool)) {}
        void assign(const handle_t& other) {
            if (!other.obj_) return;
            std::lock_guard<std::mutex> guard(other.pool_->lock_);
            ++*other.counter_;
            counter_ = other.counter_;
            obj_ = other.obj_;
            pool_ = other.pool_;
            keep_ = other.keep_;
        }

        int* counter_ = nullptr;
        T* obj_ = nullptr;
        CObjPool* pool_ = nullptr;
        std::shared_ptr<CObjPool> keep_;
    };

    // Keeps up to `count` free buffers; the list of them grows as buffers come back,
    // so that a large count reserves nothing before it is used.
    CObjPool(std::size_t count, std::size_t objSize) : capacity_(count), objSize_(objSize) {}
    ~CObjPool() {
        for (std::size_t i = 0; i < stored_; ++i) {
            delete free_[i].obj;
            delete free_[i].counter;
        }
    }
    CObjPool(const CObjPool&) = delete;
    CObjPool& operator=(const CObjPool&) = delete;

    // The last stored buffer, or an empty handle when none is stored.
    handle_t try_take();
    // A new buffer of this pool's size.
    handle_t make_new() { return handle_t(new int(1), new T(objSize_), this->shared_from_this()); }

    std::size_t stored() const {
        std::lock_guard<std::mutex> guard(lock_);
        return stored_;
    }
    std::size_t capacity() const { return capacity_; }
    std::size_t object_size() const { return objSize_; }

private:
    void drop(T* obj, int* counter) noexcept {
        std::lock_guard<std::mutex> guard(lock_);
        if (--*counter > 0) return;
        if (stored_ < capacity_) {
            try {
                if (stored_ == free_.size()) free_.push_back(TFreeObjRec{obj, counter});
                free_[stored_++] = TFreeObjRec{obj, counter};
                return;
            } catch (...) {
                // No room to keep it: the buffer goes.
            }
        }
        delete obj;
        delete counter;
    }

    mutable std::mutex lock_;
    std::vector<TFreeObjRec> free_;
    std::size_t stored_ = 0;
    const std::size_t capacity_;
    std::size_t objSize_;
};

}  // namespace pool

namespace alglib::reconnect {

using packet_pool_t = pool::CObjPool<data_packet_t>;
using packet_t = packet_pool_t::handle_t;

class packet_mem_allocator_t {
public:
    struct size_class_t {
        std::uint64_t size;  // nominal size + 256
        std::shared_ptr<packet_pool_t> pool;
    };

    // The classes of the options table's packet-pool text, or the built-in ones
    // when it is empty. An item without ":" or with a part that is not a decimal
    // number fails with "Invalid packet pool item [<item>].".
    packet_mem_allocator_t();
    explicit packet_mem_allocator_t(const std::string& layout);

    // A buffer of the first class that holds n payload bytes (the largest class
    // for more), reusing a free buffer of that class or a larger one.
    packet_t allocate(std::uint64_t n);
    const std::vector<size_class_t>& classes() const { return classes_; }

private:
    std::vector<size_class_t> classes_;
};

}  // namespace alglib::reconnect
