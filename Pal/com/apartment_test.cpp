#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

#include "Pal/com/apartment.h"

namespace {

TEST(Apartment, EntriesAreCountedPerThread) {
    std::thread([] {
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None);
        CoUninitialize();  // outside COM: nothing happens
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        std::thread([] { EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None) << "another thread"; }).join();
        CoUninitialize();
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::MultiThreaded);
        CoUninitialize();
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None);
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "a fresh entry may choose the other kind";
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::SingleThreaded);
        CoUninitialize();
    }).join();
}

TEST(Apartment, FailureSeam) {
    std::thread([] {
        pal::SetCoInitializeFailure(E_OUTOFMEMORY);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None);
        pal::SetCoInitializeFailure(S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

}  // namespace
