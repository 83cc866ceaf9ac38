#pragma once
// The buffer a handler reads a request body into: one per handler thread, mapped with the thread's
// first body and unmapped when the thread ends. Reused, it costs no page faults per request (each
// fresh 512 KiB costs 128 of them); unmapped, an idle program keeps none of it, where freed heap
// blocks stay in the thread's heap.

#include <cstddef>
#include <span>

namespace qv::http {

inline constexpr std::size_t kBodyBufferSize = 512 * 1024;
// The body loops hand on what they read once this much has gathered: fewer, larger disk writes.
inline constexpr std::size_t kBodyWriteAtLeast = kBodyBufferSize / 2;

// This thread's buffer, kBodyBufferSize bytes. One user at a time: a handler's body loop.
std::span<char> bodyBuffer();

}  // namespace qv::http
