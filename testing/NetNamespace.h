// Runs a test body inside a network namespace of its own, so that broadcasts and
// test addresses never reach a real network. The body runs in a child process
// that has unshared a user and a network namespace (like `unshare -rn`), brought
// up loopback and a veth pair with the test's addresses, and verified that it is
// no longer in the namespace it came from before anything can be sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pv::testing {

class NetNamespace {
 public:
  struct Options {
    // Addresses with prefix ("10.77.0.1/24") on the first end of the veth pair
    // ("pv0") and on its peer ("pv1").
    std::vector<std::string> hostAddresses{"10.77.0.1/24"};
    std::vector<std::string> peerAddresses{"10.77.0.2/24"};
    // Further addresses on loopback ("127.0.1.5/8", "fd00:77::5/64"), for many
    // sources on one machine.
    std::vector<std::string> loopbackAddresses;
    // The namespace's own /etc/hosts (bound over the machine's in a mount
    // namespace of its own); empty: the machine's.
    std::string hosts;
    std::chrono::milliseconds timeout{60000};
  };

  struct Result {
    bool ran = false;      // false: namespaces are not available here (skip reason in `message`)
    bool passed = false;   // the body returned no failure
    std::string message;   // the body's failure, or why it did not run
  };

  // The body returns "" on success or a description of what failed. It runs in
  // a forked child: gtest assertions inside it do not reach the parent, so the
  // body reports through its return value.
  static Result Run(const Options& options, const std::function<std::string()>& body);

  // The network namespace of the calling process ("net:[4026531833]").
  static std::string CurrentNamespace();
};

}  // namespace pv::testing
