// Captures what the code under test writes to a standard file descriptor
// (standard output or standard error) by pointing the descriptor at a
// temporary file for the capture's lifetime. One capture per descriptor at a
// time, on the test's own thread. GoogleTest reports failures on standard
// output too, so a failed test's capture is replayed when it ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class OutputCapture {
 public:
  explicit OutputCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
    ::dup2(::fileno(file_), fd_);
  }
  ~OutputCapture() {
    restore();
    if (::testing::Test::HasFailure()) {
      std::string captured = text();
      ssize_t ignored = ::write(fd_, captured.data(), captured.size());
      (void)ignored;
    }
    std::fclose(file_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string content;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t got = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (got <= 0) break;
      content.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return content;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  std::FILE* file_;
  int saved_;
};
