/*
 * Exercises the checked array and the scoped resources through what a caller can observe. Array
 * failures are turned into text and compared whole, so index and size must both appear correctly.
 * The resource tests pass a callback that records each release, then compare the record after an
 * inner block ends, because destructors do the releasing. Expected records therefore depend on
 * where the braces close.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Basekit/runtime/array.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/scoped_resource.h"

namespace {
// Any other exception type passes through and fails the test by itself; the marker text shows that
// nothing was thrown.
template <class F>
std::string FailureText(F&& f) {
    try {
        f();
    } catch (const exc::runtime_exc_t& e) {
        return e.what();
    }
    return "<no exception>";
}
}  // namespace

TEST(ArrayT, AccessIsBoundChecked) {
    auto a = std::make_shared<cnt::array_t<char>>(3);
    EXPECT_EQ(std::string(a->data(), 3), std::string(3, '\0'));
    (*a)[2] = 'z';
    EXPECT_EQ((*a)[2], 'z');
    EXPECT_EQ(FailureText([&] { (*a)[3]; }),
              "Out of the array bound. Index of the requested array element: [3]. Array size: [3].");
    // The greatest 64-bit index: a check written as index + 1 > size would wrap to 0 and let it
    // through.
    EXPECT_EQ(FailureText([&] { a->at(18446744073709551615ull); }),
              "Out of the array bound. Index of the requested array element: [18446744073709551615]. Array size: [3].");
    const cnt::array_t<int> empty;
    EXPECT_EQ(FailureText([&] { empty[0]; }),
              "Out of the array bound. Index of the requested array element: [0]. Array size: [0].");

    cnt::array_t<void*> handles;
    handles.push_back(nullptr);
    handles.push_back(&handles);
    EXPECT_EQ(handles[1], &handles);
    EXPECT_EQ(FailureText([&] { handles[2]; }),
              "Out of the array bound. Index of the requested array element: [2]. Array size: [2].");
}

TEST(ScopedResource, ReleasesNonNullValuesOnce) {
    std::vector<int> released;
    auto release = [&released](int* p) { released.push_back(*p); };
    int one = 1, two = 2;
    {
        util::scoped_resource_t<int*> a(release, &one);
        util::scoped_resource_t<int*> none(release, nullptr);
        util::scoped_resource_t<int*> moved(std::move(a));
        // The moved-from object must hold null, or its destructor would release the same pointer a
        // second time.
        EXPECT_EQ(a.get(), nullptr);
        util::scoped_resource_t<int*> kept(release, &two);
        // After detach the caller owns the pointer, so 2 never enters the record.
        EXPECT_EQ(kept.detach(), &two);
    }
    EXPECT_EQ(released, std::vector<int>{1});

    {
        util::scoped_resource_t<int*> noop([](int*) {}, &one);
    }
    EXPECT_EQ(released, std::vector<int>{1});

    {
        util::scoped_resource_t<int*> target(release, &one);
        util::scoped_resource_t<int*> source(release, &two);
        target = std::move(source);  // the old value goes first
        // The first 1 is left from the earlier block; the second comes from the assignment. The 2
        // follows only when target is destroyed.
        EXPECT_EQ(released, (std::vector<int>{1, 1}));
    }
    EXPECT_EQ(released, (std::vector<int>{1, 1, 2}));
}

namespace {
// Shared by the plain function below, which can't capture a local; the test clears it before use.
std::vector<std::string> g_warnings;
void CollectWarning(const std::string& text) { g_warnings.push_back(text); }
}  // namespace

TEST(ScopedResource, ThrowingReleaseIsReportedNotThrown) {
    g_warnings.clear();
    exc::set_default_warning_sink(&CollectWarning);
    int v = 0;
    // The inner braces end the resource's life inside the macro, so an exception leaving the
    // destructor would be noticed here.
    EXPECT_NO_THROW({ util::scoped_resource_t<int*> r([](int*) { throw std::runtime_error("close failed"); }, &v); });
    exc::set_default_warning_sink(nullptr);
    EXPECT_EQ(g_warnings, std::vector<std::string>{"Failed to release a scoped resource. close failed"});
}

TEST(NamedResource, KeepsItsNameAndReleasesItsResource) {
    int released = 0;
    int module = 7;
    {
        util::named_resource_t<int*> r([&released](int* p) { released += *p; }, &module, u"C:\\Program Files\\x.exe");
        EXPECT_EQ(r.name(), u"C:\\Program Files\\x.exe");
        EXPECT_EQ(r.get(), &module);
    }
    EXPECT_EQ(released, 7);
}
