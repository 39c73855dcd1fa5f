#pragma once
// The dispatch's side of rpc::caller_gone.
namespace rpc::detail {

// What the thread running a service operation may ask of its call.
class CallWatch {
 public:
  virtual bool caller_gone() = 0;
  virtual bool deadline_passed() = 0;

 protected:
  ~CallWatch() = default;
};

// Makes `call` the one rpc::caller_gone() asks on this thread while it lives.
class CallScope {
 public:
  explicit CallScope(CallWatch& call);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallWatch* previous_;
};

}  // namespace rpc::detail
