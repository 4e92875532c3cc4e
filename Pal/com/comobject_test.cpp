#include "Pal/com/comobject.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Interfaces of this test only: a base, one derived from it, and another.
struct IShape : IUnknown {
    virtual int Sides() = 0;
};
struct ISolid : IShape {
    virtual int Faces() = 0;
};
struct IColour : IUnknown {
    virtual int Hue() = 0;
};

// {5A0E8C71-3B2D-4F6A-9C18-7D4E2B1A0F01} and on: identifiers of this test only.
constexpr IID kIidShape = {0x5A0E8C71, 0x3B2D, 0x4F6A, {0x9C, 0x18, 0x7D, 0x4E, 0x2B, 0x1A, 0x0F, 0x01}};
constexpr IID kIidSolid = {0x5A0E8C71, 0x3B2D, 0x4F6A, {0x9C, 0x18, 0x7D, 0x4E, 0x2B, 0x1A, 0x0F, 0x02}};
constexpr IID kIidColour = {0x5A0E8C71, 0x3B2D, 0x4F6A, {0x9C, 0x18, 0x7D, 0x4E, 0x2B, 0x1A, 0x0F, 0x03}};
constexpr IID kIidOther = {0x5A0E8C71, 0x3B2D, 0x4F6A, {0x9C, 0x18, 0x7D, 0x4E, 0x2B, 0x1A, 0x0F, 0x04}};

// A solid with a colour; it says when it ends, and offers ISolid only when asked to.
class Cube final
    : public pal::ComObject<pal::ComInterface<ISolid, kIidShape, kIidSolid>, pal::ComInterface<IColour, kIidColour>> {
public:
    Cube(bool& ended, bool solid) : ended_(ended), solid_(solid) {}

    int Sides() override { return 4; }
    int Faces() override { return 6; }
    int Hue() override { return 120; }

private:
    ~Cube() override { ended_ = true; }
    bool Offers(REFIID iid) const override { return solid_ || iid != kIidSolid; }

    bool& ended_;
    const bool solid_;
};

template <class Interface>
Interface* Query(IUnknown* object, REFIID iid, HRESULT expected = S_OK) {
    void* out = &out;  // not null, so that a failure must empty it
    EXPECT_EQ(object->QueryInterface(iid, &out), expected);
    return static_cast<Interface*>(out);
}

}  // namespace

TEST(ComObject, AnObjectIsMadeWithOneReferenceAndEndsWithItsLastRelease) {
    bool ended = false;
    ISolid* cube = new Cube(ended, true);
    EXPECT_EQ(cube->AddRef(), 2u);
    EXPECT_EQ(cube->Release(), 1u);
    EXPECT_FALSE(ended);
    EXPECT_EQ(cube->Release(), 0u);
    EXPECT_TRUE(ended);
}

TEST(ComObject, QueryInterfaceGivesEachInterfaceWithAReferenceOnTheOneCount) {
    bool ended = false;
    auto* cube = new Cube(ended, true);
    IUnknown* unknown = Query<IUnknown>(static_cast<ISolid*>(cube), IID_IUnknown);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<ISolid*>(cube))) << "IUnknown is the first interface";
    auto* shape = Query<IShape>(unknown, kIidShape);
    auto* solid = Query<ISolid>(unknown, kIidSolid);
    auto* colour = Query<IColour>(solid, kIidColour);
    EXPECT_EQ(shape->Sides(), 4);
    EXPECT_EQ(solid->Faces(), 6);
    EXPECT_EQ(colour->Hue(), 120);
    EXPECT_EQ(Query<IUnknown>(colour, IID_IUnknown), unknown) << "every interface answers with the same IUnknown";
    // One made, five given out: released through any of them, the sixth release ends it.
    for (IUnknown* u : std::initializer_list<IUnknown*>{unknown, shape, solid, colour, unknown}) u->Release();
    EXPECT_FALSE(ended);
    EXPECT_EQ(static_cast<ISolid*>(cube)->Release(), 0u);
    EXPECT_TRUE(ended);
}

TEST(ComObject, QueryInterfaceRefusesWhatTheObjectDoesNotOffer) {
    bool ended = false;
    auto* cube = new Cube(ended, false);
    IUnknown* unknown = static_cast<ISolid*>(cube);
    EXPECT_EQ(Query<void>(unknown, kIidOther, E_NOINTERFACE), nullptr);
    EXPECT_EQ(Query<void>(unknown, kIidSolid, E_NOINTERFACE), nullptr) << "offered only when the object says so";
    EXPECT_NE(Query<IShape>(unknown, kIidShape), nullptr);
    EXPECT_EQ(unknown->QueryInterface(kIidShape, nullptr), E_POINTER);
    EXPECT_EQ(unknown->Release(), 1u) << "only the successful query added a reference";
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_TRUE(ended);
}
