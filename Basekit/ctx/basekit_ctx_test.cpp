/*
 * Tests the process-wide context: one instance for all threads, pool lookup with its two failures,
 * the set of connection ids, the file check and the cleanup on destruction. A friend class reaches
 * private members to read the ids and to plant pools, permissions and multiplexors. Tests that
 * change such state build a context of their own, so the shared instance stays as the other tests
 * expect it.
 */
#include "Basekit/ctx/basekit_ctx.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/ctx/files_access.h"
#include "Basekit/io/devices/cout_multiplexor.h"
#include "Basekit/io/devices/io_dev_pool.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"

// Reaches the members that no operation of the context reads.
class CBasekitCtxTestPeer {
public:
    // Looks the id up by the same byte form that AddConnectionId stores.
    static bool HasId(CBasekitCtx& ctx, const GUID& id) {
        return ctx.connectionIds_.count(CBasekitCtx::Bytes(id)) != 0;
    }
    static std::size_t IdCount(CBasekitCtx& ctx) { return ctx.connectionIds_.size(); }
    // Stores only a weak reference, so the test keeps control of how long the pool lives. No lock
    // is taken; use it on a context no other thread touches.
    static void AddPool(CBasekitCtx& ctx, std::int32_t id, const boost::shared_ptr<io::io_dev_pool_t>& pool) {
        ctx.pools_[id] = pool;
    }
    static void SetPermissions(CBasekitCtx& ctx, boost::shared_ptr<security::IFilesAccessPermissions> p) {
        ctx.permissions_ = std::move(p);
    }
    static void SetMultiplexor(CBasekitCtx& ctx, boost::shared_ptr<io::CCoutMultiplexor> m) {
        ctx.coutMultiplexor_ = std::move(m);
    }
};

namespace {

// Turns the outcome of a call into text that can be compared. Another exception type gets the
// prefix "other: ", so a matching message of the wrong type still fails the test; code is written
// only for exc::runtime_exc_t.
std::string FailureOf(const std::function<void()>& fn, std::int32_t* code = nullptr) {
    try {
        fn();
    } catch (const exc::runtime_exc_t& e) {
        if (code) *code = e.code();
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no failure";
}

}  // namespace

TEST(BasekitCtx, InstanceIsBuiltOnceForAllThreads) {
    std::vector<CBasekitCtx*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand, so the references stay valid, and each thread
    // writes only its own slot, so no lock is needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = CBasekitCtx::Instance().get(); });
    // The slots may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, CBasekitCtx::Instance().get());
    EXPECT_NE(seen[0], nullptr);
}

TEST(BasekitCtx, ConnectionsPools) {
    auto ctx = CBasekitCtx::Instance();
    auto pool = ctx->GetConnectionsPool(0);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->id(), 0);
    // Dropping the caller's reference must not end the pool, since the context owns the default
    // one; the next lookup would otherwise throw.
    pool.reset();
    EXPECT_EQ(ctx->GetConnectionsPool(0).get(), ctx->GetConnectionsPool(0).get());

    struct Case {
        std::int32_t id;
        std::string text;
    };
    const Case cases[] = {
        {1, "Unable to find connections pool by id: 1."},
        {-1, "Unable to find connections pool by id: 4294967295."},
        {2147483647, "Unable to find connections pool by id: 2147483647."},
    };
    for (const auto& c : cases) {
        // Starts at a value the exception does not carry, so the 0 expected below proves that the
        // code was taken from it.
        std::int32_t code = -1;
        EXPECT_EQ(FailureOf([&] { ctx->GetConnectionsPool(c.id); }, &code), c.text);
        EXPECT_EQ(code, 0);
    }

    // A pool whose last owner is gone stays in the map, expired.
    CBasekitCtx own;
    auto gone = boost::make_shared<io::io_dev_pool_t>(boost::shared_ptr<void>(), -2);
    CBasekitCtxTestPeer::AddPool(own, -2, gone);
    EXPECT_EQ(own.GetConnectionsPool(-2).get(), gone.get());
    // This was the last strong reference. The lookup now finds the id but an expired pointer, and
    // -2 is printed as 4294967294.
    gone.reset();
    EXPECT_EQ(FailureOf([&] { own.GetConnectionsPool(-2); }),
              "Connections pool [4294967294] has already been destroyed.");
}

TEST(BasekitCtx, ConnectionIds) {
    CBasekitCtx ctx;
    const GUID a{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID b{0xFFFFFFFF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    ctx.AddConnectionId(a);
    // The second insertion of the same id is absorbed by the set, so two distinct ids remain after
    // three calls.
    ctx.AddConnectionId(a);
    ctx.AddConnectionId(b);
    EXPECT_EQ(CBasekitCtxTestPeer::IdCount(ctx), 2u);
    ctx.RemoveConnectionId(a);
    EXPECT_FALSE(CBasekitCtxTestPeer::HasId(ctx, a));
    EXPECT_TRUE(CBasekitCtxTestPeer::HasId(ctx, b));
    ctx.RemoveConnectionId(a);  // never there any more: nothing changes
    EXPECT_EQ(CBasekitCtxTestPeer::IdCount(ctx), 1u);
}

namespace {

// Refuses one fixed path and counts the calls, including the refused one, because the counter is
// raised before the path is compared.
class RefusingPermissions : public security::IFilesAccessPermissions {
public:
    void CheckFilesAccess(const util::dual_string_t& path) override {
        ++calls;
        if (path.utf8() == "C:\\secret") throw exc::runtime_exc_t("Access to [C:\\secret] is not allowed.");
    }
    int calls = 0;
};

// Holds one element from the start, so that clearing it has something to report in the log.
class FilledMultiplexor : public io::CCoutMultiplexor {
public:
    FilledMultiplexor() { multiplexors_.insert(boost::make_shared<int>(1)); }
};

}  // namespace

TEST(BasekitCtx, CheckFilesAccess) {
    auto ctx = CBasekitCtx::Instance();
    for (const char* path : {"", "C:\\Windows", "\\\\server\\share\\x"}) EXPECT_NO_THROW(ctx->CheckFilesAccess(path));
    EXPECT_NO_THROW(ctx->CheckFilesAccess(util::dual_string_t(u"D:\\\u00e9")));

    // A refusal reaches the caller and releases the lock, so the next check runs.
    CBasekitCtx own;
    auto refusing = boost::make_shared<RefusingPermissions>();
    CBasekitCtxTestPeer::SetPermissions(own, refusing);
    EXPECT_EQ(FailureOf([&] { own.CheckFilesAccess("C:\\secret"); }), "Access to [C:\\secret] is not allowed.");
    EXPECT_NO_THROW(own.CheckFilesAccess("C:\\public"));
    // Both calls reached the object, which shows that the exception had released the access lock;
    // a lock still held would have blocked the second call.
    EXPECT_EQ(refusing->calls, 2);
}

TEST(BasekitCtx, DestructionClearsTheConsoleMultiplexor) {
    logging::scoped_log_capture_t capture;
    {
        CBasekitCtx ctx;
        CBasekitCtxTestPeer::SetMultiplexor(ctx, boost::make_shared<FilledMultiplexor>());
    }
    EXPECT_NE(capture.text().find("Clearing collection of cout multiplexors."), std::string::npos) << capture.text();
    // Empties the capture so that the last check sees only what the untouched context logs.
    // Nothing is expected, as its multiplexor has no elements.
    capture.receiver().clear();
    { CBasekitCtx empty; }
    EXPECT_EQ(capture.text(), "");
}
