/*
 * Tests that an application object becomes a subparcel for each answer its serializer gives on the
 * sizing call, and that a box can be sent only when its contents can be.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/box.h"
#include "zavik/parcel_object.h"
#include "zavik/router.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

// What the serializer below answers on its first call; its second call
// writes "data" and one box.
Result g_first_answer = kResultOk;
Handle g_box_to_carry = 0;

// SerializeToParcel's first call passes null data and handles; only a kResultResourceExhausted
// answer reports sizes, 4 bytes and one handle.
Result Serializer(uint64_t, uint32_t, const void*, void* data,
                  size_t* num_bytes, Handle* handles, size_t* num_handles) {
  if (!data && !handles) {
    if (g_first_answer == kResultResourceExhausted) {
      *num_bytes = 4;
      *num_handles = 1;
    }
    return g_first_answer;
  }
  std::memcpy(data, "data", 4);
  handles[0] = g_box_to_carry;
  return kResultOk;
}

class BoxTest : public ::testing::Test {
 protected:
  Ref<BoxObject> DriverBox(test::TestDriver::BlobOptions options) {
    return MakeRefCounted<BoxObject>(DriverObjectHolder(
        driver_.driver(), driver_.CreateBlob("blob", options)));
  }
  test::TestDriver driver_;
};

TEST_F(BoxTest, ApplicationObjectBecomesASubparcel) {
  // A null destructor makes destroying these objects do nothing.
  ApplicationObject nothing(1, &Serializer, nullptr);
  g_first_answer = kResultOk;
  // kResultOk on the sizing call yields an empty parcel without a second call.
  Ref<ParcelObject> empty = nothing.SerializeToParcel(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->parcel().data_size(), 0u);
  EXPECT_EQ(empty->parcel().num_objects(), 0u);

  g_first_answer = kResultFailedPrecondition;
  EXPECT_FALSE(nothing.IsSerializable());
  EXPECT_FALSE(nothing.SerializeToParcel(nullptr));

  g_first_answer = kResultResourceExhausted;
  // The box goes in as a handle, and SerializeToParcel takes it back as the parcel's one object.
  g_box_to_carry = ApiObject::ReleaseAsHandle(DriverBox({}));
  ApplicationObject full(2, &Serializer, nullptr);
  Ref<ParcelObject> parcel = full.SerializeToParcel(nullptr);
  ASSERT_TRUE(parcel);
  ASSERT_EQ(parcel->parcel().data_size(), 4u);
  EXPECT_EQ(std::memcmp(parcel->parcel().data_view().data(), "data", 4), 0);
  ASSERT_EQ(parcel->parcel().num_objects(), 1u);
}

TEST_F(BoxTest, CanSendFrom) {
  auto [a, b] = Router::CreatePair();
  EXPECT_TRUE(DriverBox({})->CanSendFrom(*a));
  EXPECT_FALSE(DriverBox({.unserializable = true})->CanSendFrom(*a));
  // A holder with no object is expected not to be sendable.
  EXPECT_FALSE(
      MakeRefCounted<BoxObject>(DriverObjectHolder())->CanSendFrom(*a));

  // A subparcel is as sendable as everything it carries.
  for (bool serializable : {true, false}) {
    auto parcel = std::make_unique<Parcel>();
    std::vector<Ref<ApiObject>> objects;
    objects.push_back(DriverBox({.unserializable = !serializable}));
    parcel->SetObjects(std::move(objects));
    auto box = MakeRefCounted<BoxObject>(
        MakeRefCounted<ParcelObject>(std::move(parcel)));
    // A subparcel that holds an unserializable driver box is not sendable.
    EXPECT_EQ(box->CanSendFrom(*a), serializable);
  }
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace zavik
