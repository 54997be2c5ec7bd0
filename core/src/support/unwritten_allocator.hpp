#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvane::support {

// An allocator whose value-less construction leaves trivial values unwritten, so that a vector
// grown by `resize` touches no memory until its elements are written: storage no pass writes
// never becomes resident. Storage starts on `Alignment`-byte boundaries.
template <class T, std::size_t Alignment = alignof(T)>
struct UnwrittenAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnwrittenAllocator<U, Alignment>;
  };

  UnwrittenAllocator() = default;
  template <class U>
  constexpr UnwrittenAllocator(const UnwrittenAllocator<U, Alignment>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if constexpr (over_aligned)
      return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{Alignment}));
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if constexpr (over_aligned) {
      ::operator delete (p, std::align_val_t{Alignment});
    } else {
      ::operator delete(p);
    }
  }

  // An aggregate of plain values, whose objects the allocation itself creates, is left as it
  // is: default-initialising it would write the zeros of its member initialisers.
  template <class U>
  void construct(U* p) noexcept {
    if constexpr (!(std::is_aggregate_v<U> && std::is_trivially_copyable_v<U> &&
                    std::is_trivially_destructible_v<U>))
      ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend constexpr bool operator==(UnwrittenAllocator, UnwrittenAllocator<U, Alignment>) {
    return true;
  }

 private:
  static constexpr bool over_aligned = Alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
};

}  // namespace quorvane::support
