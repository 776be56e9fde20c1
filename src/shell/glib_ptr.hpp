#pragma once
// Owning handles for GLib, GIO and GObject values: each releases its one reference (or frees its
// memory) with the call its type needs, so no early return can leak one and no path can free one
// twice. Where a C function takes over a reference, hand it over with release().
#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace qmr::shell {

// Releases a pointer with `Free`; unique_ptr never calls its deleter with null.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

// The general form for values that never come floating, for the few types without a name below
// (WebKit's boxed types, say). GObjects and GVariants have RefPtr instead.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// Memory from g_malloc: strings and byte buffers.
template <class T>
using GFreePtr = Owned<T, g_free>;
using GCharPtr = GFreePtr<gchar>;

using GErrorPtr = Owned<GError, g_error_free>;
using GVariantIterPtr = Owned<GVariantIter, g_variant_iter_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GKeyFilePtr = Owned<GKeyFile, g_key_file_unref>;
using GUriPtr = Owned<GUri, g_uri_unref>;
using GDBusNodeInfoPtr = Owned<GDBusNodeInfo, g_dbus_node_info_unref>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using GSourcePtr = Owned<GSource, g_source_unref>;

// A source attached to a main context, taken off it when its handle lets go: a timer that dies
// with its owner never fires after it.
inline void destroy_source(GSource* source) noexcept {
    g_source_destroy(source);
    g_source_unref(source);
}
using AttachedSource = Owned<GSource, destroy_source>;

// An operation's cancellable, cancelled when its handle lets go: the operation's callback then
// sees G_IO_ERROR_CANCELLED.
inline void cancel_and_unref(GCancellable* cancellable) noexcept {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
}
using CancelOnDrop = Owned<GCancellable, cancel_and_unref>;

// One reference to a reference-counted value whose new instances may come floating: a GObject
// derived from GInitiallyUnowned (every GTK widget) or a GVariant (g_variant_new_*,
// g_variant_builder_end). A callee that only borrows a floating value never sinks it (a leak),
// and one that sinks it takes the reference its creator meant to keep (a use after free when
// that creator lets go). Adopting one sinks it, so a handle always owns a full reference and
// nothing floating is kept or passed on. A callee that sinks its argument (a container, a
// builder, a D-Bus call's parameters) then takes a reference of its own: pass it get(), not
// release().
//
// Never adopt a reference added to a value that is still floating (g_weak_ref_get or g_object_ref
// of a widget not yet in its container, say): the handle would sink its creator's floating
// reference, and the container would later take one more that nobody drops.
template <class T, class Ref>
class RefPtr {
  public:
    using element_type = T;

    RefPtr() noexcept = default;
    RefPtr(std::nullptr_t) noexcept {}
    // Takes over a full reference as it is; turns a floating one into a full one. Null is empty.
    explicit RefPtr(T* adopted) noexcept : value_(take(adopted)) {}
    RefPtr(RefPtr&& other) noexcept : value_(other.release()) {}
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) drop(std::exchange(value_, other.release()));
        return *this;
    }
    RefPtr(const RefPtr&) = delete;
    RefPtr& operator=(const RefPtr&) = delete;
    ~RefPtr() { drop(value_); }

    T* get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    friend bool operator==(const RefPtr& handle, std::nullptr_t) noexcept {
        return handle.value_ == nullptr;
    }

    // Hands the reference over, never a floating one.
    [[nodiscard]] T* release() noexcept { return std::exchange(value_, nullptr); }
    // Adopts as the constructor does, then drops what the handle held.
    void reset(T* adopted = nullptr) noexcept { drop(std::exchange(value_, take(adopted))); }

  private:
    static T* take(T* value) noexcept {
        return value ? static_cast<T*>(Ref::take(value)) : nullptr;
    }
    static void drop(T* value) noexcept {
        if (value) Ref::drop(value);
    }

    T* value_ = nullptr;
};

struct ObjectRef {
    static gpointer take(gpointer object) noexcept { return g_object_take_ref(object); }
    static void drop(gpointer object) noexcept { g_object_unref(object); }
};

struct VariantRef {
    static GVariant* take(GVariant* variant) noexcept { return g_variant_take_ref(variant); }
    static void drop(GVariant* variant) noexcept { g_variant_unref(variant); }
};

// One reference to a GObject (or a subclass).
template <class T>
using GObjectPtr = RefPtr<T, ObjectRef>;
// One reference to a GVariant.
using GVariantPtr = RefPtr<GVariant, VariantRef>;

// Lets a C function fill a handle through its T** out-parameter: `f(..., out(error))`. The
// handle takes what was written when the call's full expression ends, as its own reset() would.
template <class Handle>
class OutParam {
  public:
    using Element = typename Handle::element_type;
    explicit OutParam(Handle& owner) : owner_(owner) {}
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam() { owner_.reset(raw_); }
    operator Element**() noexcept { return &raw_; }

  private:
    Handle& owner_;
    Element* raw_ = nullptr;
};

template <class Handle>
OutParam<Handle> out(Handle& owner) {
    return OutParam<Handle>(owner);
}

}  // namespace qmr::shell
