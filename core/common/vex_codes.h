// The numbers the library's families share with their callers, by name: the
// threads layer's error numbers (the same on every platform, whatever the
// platform's own errno values) and the LDAP codes the pool and its users
// test for. Their values are fixed by the public headers; never renumber.
#pragma once

// Error numbers of the threads layer (p_thread.h).
constexpr int VEX_EAGAIN = 11;     // no resources (a thread could not be made)
constexpr int VEX_ENOMEM = 12;
constexpr int VEX_EBUSY = 16;      // held by another thread
constexpr int VEX_EINVAL = 22;     // invalid argument or object
constexpr int VEX_ENOTSUP = 48;
constexpr int VEX_ETIMEDOUT = 60;  // p_thread_cond_timedwait's deadline passed

// LDAP result codes (RFC 4511) the library tests for by number.
constexpr int VEX_LDAP_SUCCESS = 0;
constexpr int VEX_LDAP_REFERRAL = 10;
constexpr int VEX_LDAP_NO_SUCH_OBJECT = 32;
constexpr int VEX_LDAP_INVALID_CREDENTIALS = 49;
