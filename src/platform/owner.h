// One owner for each kind of handle the platform hands out: what it holds is
// released on every way out of a scope, and also when it takes another
// handle, by Reset or by a move assignment.
#pragma once

namespace plk::platform {

// Traits name the Handle type, kEmpty (what an empty owner holds), Valid(h)
// and Free(h), which releases a valid handle.
template <typename Traits>
class Owner {
 public:
  using Handle = typename Traits::Handle;

  Owner() = default;
  explicit Owner(Handle h) : h_(h) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  Owner(Owner&& other) noexcept : h_(other.Release()) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Owner() { Reset(); }

  Handle Get() const { return h_; }
  bool Valid() const { return Traits::Valid(h_); }
  Handle Release() {
    Handle h = h_;
    h_ = Traits::kEmpty;
    return h;
  }
  void Reset(Handle h = Traits::kEmpty) {
    if (Traits::Valid(h_)) Traits::Free(h_);
    h_ = h;
  }

 private:
  Handle h_ = Traits::kEmpty;
};

}  // namespace plk::platform
