// Clang's thread-safety attributes, under short names: which type is a lock, which fields a
// lock guards, which functions need it held or take it. A clang build with -Wthread-safety
// checks them at compile time; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define BRANTIS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define BRANTIS_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks; the text names the kind in the compiler's messages.
#define CAPABILITY(x) BRANTIS_THREAD_ATTRIBUTE(capability(x))
// A type that takes a lock in its constructor and leaves it in its destructor.
#define SCOPED_CAPABILITY BRANTIS_THREAD_ATTRIBUTE(scoped_lockable)
// A field read or written only with the lock held (written: held exclusively).
#define GUARDED_BY(x) BRANTIS_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) BRANTIS_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function the caller enters with the lock held, exclusively or shared.
#define REQUIRES(...) BRANTIS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRANTIS_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// A function that returns with the lock taken, or left.
#define ACQUIRE(...) BRANTIS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRANTIS_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRANTIS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRANTIS_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// A function that takes the lock only when it returns the given value.
#define TRY_ACQUIRE(...) BRANTIS_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function the caller must not enter with the lock held (it takes it itself).
#define EXCLUDES(...) BRANTIS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function the analysis skips; every use says why next to it.
#define NO_THREAD_SAFETY_ANALYSIS BRANTIS_THREAD_ATTRIBUTE(no_thread_safety_analysis)
