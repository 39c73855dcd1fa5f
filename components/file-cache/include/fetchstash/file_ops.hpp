#pragma once
// The calls that make a finished file durable: flushing a file or a folder
// to the disk, and the rename that puts a file in place. They go through one
// seam so that a test can watch their order.
namespace fetchstash {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // As the system calls: 0, or -1 with errno set.
  virtual int fsync(int fd) const;
  virtual int rename(const char* from, const char* to) const;

  // The system's own calls.
  static const FileOps& system();
};

}  // namespace fetchstash
