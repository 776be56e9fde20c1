// The owning handles: each releases what it owns exactly once, release() hands it over, and
// out() moves a C function's out-parameter into a handle. A handle that leaks shows up in the
// leak check the unit tests run under; one that releases too often is a use after free.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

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

// The two kinds of value that may come floating, as the tests below need them: a new floating
// instance whose end can be seen, and a callee that sinks its argument (a container, a builder).
struct FloatingObject {
    using Handle = GObjectPtr<GObject>;
    static GObject* make(bool& gone) {
        auto* object = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
        g_object_weak_ref(object, set_flag_on_finalize, &gone);
        return object;
    }
    static bool floating(GObject* object) { return g_object_is_floating(object); }
    static GObject* sink(GObject* object) { return G_OBJECT(g_object_ref_sink(object)); }
    static void drop(GObject* object) { g_object_unref(object); }
};

struct FloatingVariant {
    using Handle = GVariantPtr;
    static GVariant* make(bool& gone) {
        static const guint8 kData[] = {1, 2, 3};
        GBytesPtr bytes(g_bytes_new_with_free_func(kData, sizeof kData, set_flag, &gone));
        return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE);
    }
    static bool floating(GVariant* variant) { return g_variant_is_floating(variant); }
    static GVariant* sink(GVariant* variant) { return g_variant_ref_sink(variant); }
    static void drop(GVariant* variant) { g_variant_unref(variant); }
};

template <class Kind>
class FloatingAdoption : public testing::Test {};
using FloatingKinds = testing::Types<FloatingObject, FloatingVariant>;
TYPED_TEST_SUITE(FloatingAdoption, FloatingKinds);

// Every way a handle adopts a value sinks a floating one: the handle alone frees it, and a callee
// that sinks the value while the handle holds it takes a reference of its own instead of the
// handle's.
TYPED_TEST(FloatingAdoption, EveryWayOfAdoptingSinks) {
    using Kind = TypeParam;
    using Handle = typename Kind::Handle;
    using Value = typename Handle::element_type;
    const std::pair<const char*, std::function<Handle(Value*)>> ways[] = {
        {"constructor", [](Value* value) { return Handle(value); }},
        {"reset",
         [](Value* value) {
             Handle handle;
             handle.reset(value);
             return handle;
         }},
        {"out",
         [](Value* value) {
             Handle handle;
             [value](Value** written) { *written = value; }(out(handle));
             return handle;
         }},
    };
    for (const auto& [way, adopt] : ways) {
        SCOPED_TRACE(way);
        bool gone = false;
        Handle alone = adopt(Kind::make(gone));
        EXPECT_FALSE(Kind::floating(alone.get()));
        alone.reset();
        EXPECT_TRUE(gone);

        gone = false;
        Handle handle = adopt(Kind::make(gone));
        Value* kept = Kind::sink(handle.get());
        handle.reset();
        ASSERT_FALSE(gone);  // the callee's reference holds it
        Kind::drop(kept);
        EXPECT_TRUE(gone);
    }
}

// What release() hands over is a full reference, whatever the handle adopted.
TYPED_TEST(FloatingAdoption, ReleaseHandsOverAFullReference) {
    using Kind = TypeParam;
    bool gone = false;
    typename Kind::Handle handle(Kind::make(gone));
    auto* released = handle.release();
    EXPECT_FALSE(handle);
    EXPECT_FALSE(Kind::floating(released));
    EXPECT_FALSE(gone);
    Kind::drop(released);
    EXPECT_TRUE(gone);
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
