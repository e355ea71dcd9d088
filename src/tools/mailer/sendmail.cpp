/*
 * Hands a message to a local mail program run as a child process and turns its exit status into
 * the result. Deliver checks the addresses, looks the program up anew for each message, renders
 * the text and passes both to Run, which spawns the child, exchanges data with it and reaps it. A
 * failed start or a timeout comes back from Run as an error, while a non-zero status comes back as
 * an ordinary pair that Deliver turns into one.
 */
#include "tools/mailer/sendmail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tools/mailer/mime.h"

extern char** environ;

namespace kd::mailer {

namespace {

// A program that hangs does not hold the sender forever.
constexpr auto kRunTimeout = std::chrono::seconds(60);
// How much of the program's output an error quotes.
constexpr size_t kMaxOutput = 2048;

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Closes the descriptor at the end of the scope unless it was closed before.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  // Resetting to -1 lets Run close an end early without the destructor closing the same number
  // again, which by then may belong to another descriptor.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Feeds input to the program's standard input and collects what it prints, both at once so a
// program that prints before it reads cannot block us; then waits for its end.
Result<std::pair<int, std::string>> Run(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& input) {
  int in_pair[2];
  // A socket for the input: writes with MSG_NOSIGNAL cannot raise SIGPIPE in the server when the
  // program exits early.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Failf("sendmail: socketpair: {}", std::strerror(errno));
  }
  Fd in_parent{in_pair[0]}, in_child{in_pair[1]};
  int out_pipe[2];
  // Both pairs are close-on-exec, so the child keeps just the copies made by dup2 below. If it
  // also inherited the parent's end of the input, it would never see that input end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Failf("sendmail: pipe: {}", std::strerror(errno));
  Fd out_parent{out_pipe[0]}, out_child{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_child.fd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return Failf("sendmail: cannot start {}: {}", program, std::strerror(spawned));
  // The parent has to drop the child's ends: while it held the write end of the pipe itself, read
  // could not report the end of the output, and the loop below would run into its deadline.
  in_child.Close();
  out_child.Close();

  std::string output;
  size_t written = 0;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  // With nothing to write, the loop never reaches the close that follows the last byte, so the end
  // of input is signalled here.
  if (input.empty()) shutdown(in_parent.fd, SHUT_WR);
  while (out_parent.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out_parent.fd, POLLIN, 0};
    const bool writing = in_parent.fd >= 0 && written < input.size();
    if (writing) fds[n++] = {in_parent.fd, POLLOUT, 0};
    // Recomputed each round, so the deadline bounds the whole exchange and not a single wait. Less
    // than a millisecond left rounds down to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t got = read(out_parent.fd, buffer, sizeof buffer);
      if (got > 0) {
        // Output past the limit is still read but dropped, or the program could block on a full
        // pipe. With 2000 bytes held, a read of 4096 makes 6096, which the return cuts to 2048.
        if (output.size() < kMaxOutput) output.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out_parent.Close();
      }
    }
    if (writing && n > 1 && fds[1].revents != 0) {
      const ssize_t sent =
          send(in_parent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (sent > 0) written += static_cast<size_t>(sent);
      if (sent < 0 && errno != EINTR && errno != EAGAIN) in_parent.Close();  // it stopped reading
      // Closing after the last byte is what tells the program that the message is complete.
      if (written == input.size() && in_parent.fd >= 0) in_parent.Close();
    }
  }
  in_parent.Close();
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Fail("sendmail: the program did not finish in time");
  // Death by a signal is reported the way shells do it: signal 15 gives 143.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::make_pair(code, output.substr(0, kMaxOutput));
}

}  // namespace

std::string SendmailMessage(const Message& message) {
  const bool html = !message.HTML.empty();
  std::string to;
  for (const auto& a : message.To) {
    if (!to.empty()) to += ",";
    to += a.Email;
  }
  // Header names in sorted order.
  std::string out;
  out += std::string("Content-Type: ") + (html ? "text/html" : "text/plain") + "; charset=UTF-8\n";
  out += "From: " + FormatAddress(message.From) + "\n";
  out += "MIME-Version: 1.0\n";
  out += "Subject: " + EncodeHeaderText(message.Subject) + "\n";
  out += "To: " + to + "\n";
  // The empty line ends the headers; without it the body would be read as more of them.
  out += "\n";
  out += html ? message.HTML : message.Text;
  return out;
}

std::string FindSendmail() {
  for (const char* fixed : {"/usr/sbin/sendmail", "/usr/bin/sendmail"}) {
    if (IsExecutable(fixed)) return fixed;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view dirs(path);
  while (true) {
    // When no colon is left, end is npos and substr takes the whole rest. For "bin:/opt/x" the
    // first entry is skipped as relative and the second tries /opt/x/sendmail; an empty entry is
    // skipped too.
    const size_t end = dirs.find(':');
    const std::string dir(dirs.substr(0, end));
    // Only absolute entries: a relative one would run whatever the working directory holds.
    if (dir.starts_with("/")) {
      if (std::string candidate = dir + "/sendmail"; IsExecutable(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return "";
}

Result<> Sendmail::Deliver(const Message& message) {
  if (auto valid = ValidateAddresses(message); !valid) return valid;
  // The program takes its recipients from the To header, so an empty list would leave it nobody to
  // send to.
  if (message.To.empty()) return Fail("sendmail: the message has no To recipient");
  const std::string program = FindSendmail();
  if (program.empty()) return Fail("Failed to locate a sendmail executable path.");
  auto run = Run(program, {"-t", "-i"}, SendmailMessage(message));
  if (!run) return Fail(run.error());
  if (run->first != 0) {
    std::string output = run->second;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return Failf("sendmail: {} exited with status {}{}{}", program, run->first,
                 output.empty() ? "" : ": ", output);
  }
  return {};
}

}  // namespace kd::mailer
