// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// They state which lock guards a member (GUARDED_BY), which lock a function
// needs held (REQUIRES) or must not hold (EXCLUDES), and what a lock type
// takes and lets go (ACQUIRE, RELEASE). Clang then checks every access at
// compile time; under other compilers the macros are empty.
#pragma once

#if defined(__clang__)
#define WEBSHELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WEBSHELL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named `x`, e.g. "mutex").
#define CAPABILITY(x) WEBSHELL_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (a scoped guard).
#define SCOPED_CAPABILITY WEBSHELL_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only with the lock held.
#define GUARDED_BY(x) WEBSHELL_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to may be used only with the lock held.
#define PT_GUARDED_BY(x) WEBSHELL_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock ordering: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) WEBSHELL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) WEBSHELL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively / at least shared).
#define REQUIRES(...) WEBSHELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WEBSHELL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) WEBSHELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WEBSHELL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function lets go of a lock the caller held.
#define RELEASE(...) WEBSHELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WEBSHELL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns `x` (true or false).
#define TRY_ACQUIRE(...) WEBSHELL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
    WEBSHELL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) WEBSHELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) WEBSHELL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) WEBSHELL_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) WEBSHELL_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; each use says why it is needed.
#define NO_THREAD_SAFETY_ANALYSIS WEBSHELL_THREAD_ANNOTATION(no_thread_safety_analysis)
