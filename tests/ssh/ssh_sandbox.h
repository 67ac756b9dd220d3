// Every ssh test process runs in a network and mount namespace of its own, made before main
// (unshare needs a single thread): the server's fixed port 22022 on a private loopback, and
// copies of the account files bind-mounted over /etc/passwd, /etc/group and /etc/shadow with
// the test accounts added, so the host is never changed.
#pragma once

#include <string>

namespace tavelo::testing {

// Accounts added: alice (uid 41001, /bin/sh, password "!"), bob (41002, /bin/sh, "*"),
// carol (41003, /usr/sbin/nologin), dave (41004, /bin/sh, expired on day 1).
// The folder holding the sandbox's own files (homes, fake programs); made before main.
const std::string& SandboxDir();

}  // namespace tavelo::testing
