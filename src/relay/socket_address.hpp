#pragma once
#include <sys/socket.h>

#include <string>

// What the relay reads off a peer's socket address (IPv4 or IPv6; anything else is neither).
namespace vigilorb::relay {

// The numeric address as text ("192.0.2.7", "2001:db8::1"); empty for none or another family.
std::string addressText(const sockaddr* address);

// 127.0.0.0/8 or ::1.
bool isLoopback(const sockaddr* address);

}  // namespace vigilorb::relay
