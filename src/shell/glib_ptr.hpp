#pragma once
// Owning handles for GLib, GIO and GObject values: each releases its one reference (or frees its
// memory) with the call its type needs, so no early return can leak one and no path can free one
// twice. Where a C function takes over a reference, hand it over with release().
#include <gio/gio.h>

#include <memory>

namespace qmr::shell {

// Releases a pointer with `Free`; unique_ptr never calls its deleter with null.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

// The general form, for the few types without a name below (WebKit's boxed types, say).
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// One reference to a GObject (or a subclass). A floating reference must be sunk before it is
// owned here.
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

// Memory from g_malloc: strings and byte buffers.
template <class T>
using GFreePtr = Owned<T, g_free>;
using GCharPtr = GFreePtr<gchar>;

using GErrorPtr = Owned<GError, g_error_free>;
// One reference to a GVariant. A new variant (g_variant_new_*, g_variant_builder_end) comes
// with a floating reference, which a callee that only borrows it never sinks: adopting one
// sinks it, so the handle always owns a full reference and nothing floating is passed on. A
// callee that sinks its argument (a builder, a D-Bus call's parameters) then takes a reference
// of its own: pass it get(), not release().
class GVariantPtr : public Owned<GVariant, g_variant_unref> {
    using Base = Owned<GVariant, g_variant_unref>;

  public:
    GVariantPtr() noexcept = default;
    explicit GVariantPtr(GVariant* variant) noexcept : Base(sink(variant)) {}
    void reset(GVariant* variant = nullptr) noexcept { Base::reset(sink(variant)); }

  private:
    // Takes over a full reference as it is; turns a floating one into a full one.
    static GVariant* sink(GVariant* variant) noexcept {
        return variant ? g_variant_take_ref(variant) : nullptr;
    }
};
using GVariantIterPtr = Owned<GVariantIter, g_variant_iter_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GKeyFilePtr = Owned<GKeyFile, g_key_file_unref>;
using GUriPtr = Owned<GUri, g_uri_unref>;
using GDBusNodeInfoPtr = Owned<GDBusNodeInfo, g_dbus_node_info_unref>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using GSourcePtr = Owned<GSource, g_source_unref>;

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
