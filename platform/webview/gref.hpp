// Owners for what GLib hands out: references to GObjects and other
// reference-counted GLib types (`GRef`), and g_free'd memory, errors and the
// like (`GUniquePtr`), so that every release runs once, on every path.
//
// Thread safety: an owner is one value; GLib reference counts are atomic, so
// owners of one object may live on different threads, but the last release
// runs where the last owner goes (main-thread objects must go there).
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace webshell::webview {

// How `GRef` takes and drops a reference of `T`: GObjects by default;
// specialise it for another reference-counted type.
template <class T>
struct GRefTraits {
    static T* ref(T* p) noexcept { return static_cast<T*>(g_object_ref(p)); }
    static void unref(T* p) noexcept { g_object_unref(p); }
};
template <>
struct GRefTraits<GBytes> {
    static GBytes* ref(GBytes* p) noexcept { return g_bytes_ref(p); }
    static void unref(GBytes* p) noexcept { g_bytes_unref(p); }
};
template <>
struct GRefTraits<GVariant> {
    static GVariant* ref(GVariant* p) noexcept { return g_variant_ref(p); }
    static void unref(GVariant* p) noexcept { g_variant_unref(p); }
};
template <>
struct GRefTraits<GMainLoop> {
    static GMainLoop* ref(GMainLoop* p) noexcept { return g_main_loop_ref(p); }
    static void unref(GMainLoop* p) noexcept { g_main_loop_unref(p); }
};
template <>
struct GRefTraits<GSource> {
    static GSource* ref(GSource* p) noexcept { return g_source_ref(p); }
    static void unref(GSource* p) noexcept { g_source_unref(p); }
};

// One strong reference, or none. Copying takes another reference; moving
// hands this one over. Made by `adopt_ref` (a reference the caller was given,
// such as a constructor's result) or `add_ref` (a new one). Never adopt a
// floating reference: the widget tree, not an owner, sinks those.
template <class T>
class GRef {
  public:
    using pointer = T*;

    GRef() noexcept = default;
    GRef(std::nullptr_t) noexcept {}
    GRef(const GRef& other) noexcept : p_(other.p_ ? GRefTraits<T>::ref(other.p_) : nullptr) {}
    GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~GRef() { reset(); }

    [[nodiscard]] static GRef adopt(T* p) noexcept {
        GRef r;
        r.p_ = p;
        return r;
    }

    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Lets go of the reference now.
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) GRefTraits<T>::unref(p);
    }
    // Hands the reference to the caller (to a call that takes it).
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

// Owns the reference `p` came with.
template <class T>
[[nodiscard]] GRef<T> adopt_ref(T* p) noexcept {
    return GRef<T>::adopt(p);
}

// Takes a new reference to `p` (null gives an empty owner).
template <class T>
[[nodiscard]] GRef<T> add_ref(T* p) noexcept {
    return GRef<T>::adopt(p ? GRefTraits<T>::ref(p) : nullptr);
}

// Frees what GLib allocated, each kind with its own function.
struct GDeleter {
    void operator()(char* p) const noexcept { g_free(p); }
    void operator()(char** p) const noexcept { g_strfreev(p); }
    void operator()(GError* p) const noexcept { g_error_free(p); }
    void operator()(GVariantIter* p) const noexcept { g_variant_iter_free(p); }
    void operator()(GOptionContext* p) const noexcept { g_option_context_free(p); }
};

// One owner of memory or a record that GLib frees by its own function:
// `GUniquePtr<char>` (g_free), `GUniquePtr<char*>` (a string vector,
// g_strfreev), `GUniquePtr<GError>`, ...
template <class T>
using GUniquePtr = std::unique_ptr<T, GDeleter>;

// Passes an owner to a call that fills in a `T**`: the owner's value goes in
// (for a call that reads and replaces it) and what the call leaves there is
// owned after the call's full expression, as in `f(..., out(error))`. Never
// through a variadic call (g_variant_get): there the adapter itself would be
// passed, not the pointer it converts to.
template <class Owner>
class OutParam {
  public:
    using pointer = typename Owner::pointer;
    explicit OutParam(Owner& owner) noexcept : owner_(owner), raw_(owner.release()) {}
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam() { owner_.reset(raw_); }
    operator pointer*() noexcept { return &raw_; }

  private:
    Owner& owner_;
    pointer raw_;
};

template <class T>
OutParam<GUniquePtr<T>> out(GUniquePtr<T>& owner) noexcept {
    return OutParam<GUniquePtr<T>>(owner);
}

}  // namespace webshell::webview
