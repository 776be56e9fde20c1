// The owning handles: each releases what it owns exactly once, release() hands it over, and
// out() moves a C function's out-parameter into a handle. A handle that leaks shows up in the
// leak check the unit tests run under; one that releases too often is a use after free.
#include <gtest/gtest.h>

#include "shell/glib_ptr.hpp"

namespace qmr::shell {
namespace {

void set_flag(gpointer flag) {
    *static_cast<bool*>(flag) = true;
}

void set_flag_on_finalize(gpointer flag, GObject*) {
    set_flag(flag);
}

TEST(GLibPtr, ObjectHandleDropsItsReferenceOrHandsItOver) {
    bool finalized = false;
    GObjectPtr<GObject> object(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    g_object_weak_ref(object.get(), set_flag_on_finalize, &finalized);
    GObjectPtr<GObject> second(G_OBJECT(g_object_ref(object.get())));
    second.reset();
    EXPECT_FALSE(finalized);  // only its own reference went

    GObject* taken = object.release();
    EXPECT_FALSE(finalized);
    GObjectPtr<GObject> adopted(taken);
    adopted.reset();
    EXPECT_TRUE(finalized);
}

TEST(GLibPtr, VariantAndBytesReleaseTheirData) {
    static const guint8 kData[] = {1, 2, 3};
    bool freed = false;
    GBytesPtr bytes(g_bytes_new_with_free_func(kData, sizeof kData, set_flag, &freed));
    GVariantPtr variant(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE));
    bytes.reset();
    EXPECT_FALSE(freed);  // the variant still holds the bytes
    EXPECT_EQ(g_variant_get_size(variant.get()), sizeof kData);
    variant.reset();
    EXPECT_TRUE(freed);
}

// A new variant comes floating. Adopted as it is, a callee that sinks its argument would take the
// handle's reference away (a use after free when the handle lets go), and one that only borrows
// it would never free it: the handle sinks it instead.
TEST(GLibPtr, VariantHandleSinksAFloatingReference) {
    GVariantPtr text(g_variant_new_string("payload"));
    EXPECT_FALSE(g_variant_is_floating(text.get()));
    GVariantPtr pair(g_variant_new("(@si)", text.get(), 7));
    EXPECT_FALSE(g_variant_is_floating(pair.get()));
    text.reset();  // the pair holds a reference of its own
    GVariantPtr first(g_variant_get_child_value(pair.get(), 0));
    EXPECT_STREQ(g_variant_get_string(first.get(), nullptr), "payload");

    // reset() adopts the same way; a full reference is taken over as it is.
    first.reset(g_variant_new_int32(3));
    EXPECT_FALSE(g_variant_is_floating(first.get()));
    GVariantPtr full(g_variant_ref(pair.get()));
    EXPECT_EQ(full.get(), pair.get());
    full.reset();
    EXPECT_EQ(g_variant_n_children(pair.get()), 2u);
}

TEST(GLibPtr, OutFillsTheHandleAndReplacesWhatItHeld) {
    GKeyFilePtr keys(g_key_file_new());
    GErrorPtr error;
    EXPECT_FALSE(
        g_key_file_load_from_data(keys.get(), "[unclosed", -1, G_KEY_FILE_NONE, out(error)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE));

    // A call that succeeds leaves the handle empty; the earlier error is freed, not leaked.
    EXPECT_TRUE(g_key_file_load_from_data(keys.get(), "[group]\nkey=value\n", -1, G_KEY_FILE_NONE,
                                          out(error)));
    EXPECT_FALSE(error);

    GCharPtr text;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents("/proc/self/cmdline", out(text), &length, out(error)));
    EXPECT_FALSE(error);
    ASSERT_TRUE(text);
    EXPECT_GT(length, 0u);

    GCharPtr value(g_key_file_get_value(keys.get(), "group", "key", out(error)));
    ASSERT_TRUE(value);
    EXPECT_STREQ(value.get(), "value");
}

}  // namespace
}  // namespace qmr::shell
