// Binding: BindOnce and BindRepeating fix a functor and leading arguments
// into a callback that owns them.
//
//   OnceClosure task = BindOnce(&Writer::Flush, Unretained(writer));
//   RepeatingCallback<int(int)> add = BindRepeating(&Add, 2);
//   BindOnce(&Foo::Done, weak_factory.MakeWeakPtr());  // Skipped once gone.
//
// The functor is a function pointer, a method pointer (the first bound
// argument is the receiver: a pointer, Unretained, Owned, a scoped_refptr or
// a WeakPtr) or a callable object with one non-template call operator. A
// once callback hands its bound arguments to the functor as rvalues, so
// move-only values can be bound; a repeating one passes them as lvalues.
//
// A method bound to a WeakPtr runs only while the weak pointer is valid and
// its target set; such a callback reports itself cancelled otherwise. The
// method must return void.
#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {

namespace internal {

template <typename T>
struct UnretainedWrapper {
  T* ptr;
};

template <typename T>
struct OwnedWrapper {
  std::unique_ptr<T> ptr;
};

// How a bound argument reaches the functor.
template <typename T>
struct Unwrapper {
  static T&& Unwrap(T&& value) { return std::move(value); }
  static T& Unwrap(T& value) { return value; }
};
template <typename T>
struct Unwrapper<UnretainedWrapper<T>> {
  static T* Unwrap(const UnretainedWrapper<T>& wrapper) { return wrapper.ptr; }
};
template <typename T>
struct Unwrapper<OwnedWrapper<T>> {
  static T* Unwrap(const OwnedWrapper<T>& wrapper) { return wrapper.ptr.get(); }
};
template <typename T>
struct Unwrapper<std::reference_wrapper<T>> {
  static T& Unwrap(std::reference_wrapper<T> wrapper) { return wrapper.get(); }
};

// The signature a functor is run with, receiver first for methods.
template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using RunType = R(A...);
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...) noexcept> : FunctorTraits<R (*)(A...)> {};

template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...)> {
  using RunType = R(C*, A...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) const> {
  using RunType = R(const C*, A...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) noexcept> : FunctorTraits<R (C::*)(A...)> {
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) const noexcept>
    : FunctorTraits<R (C::*)(A...) const> {};

template <typename Sig>
struct FunctorTraits<OnceCallback<Sig>> {
  using RunType = Sig;
  static constexpr bool kIsMethod = false;
};
template <typename Sig>
struct FunctorTraits<RepeatingCallback<Sig>> {
  using RunType = Sig;
  static constexpr bool kIsMethod = false;
};

// Callable objects: the call operator's signature without the class.
template <typename M>
struct CallOperatorTraits;
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...)> {
  using RunType = R(A...);
};
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...) const> {
  using RunType = R(A...);
};
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...) noexcept> {
  using RunType = R(A...);
};
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...) const noexcept> {
  using RunType = R(A...);
};
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>> {
  using RunType =
      typename CallOperatorTraits<decltype(&F::operator())>::RunType;
  static constexpr bool kIsMethod = false;
};

// Drops the first N parameters of a signature.
template <size_t N, typename Sig>
struct DropParameters;
template <typename R, typename... A>
struct DropParameters<0, R(A...)> {
  using Type = R(A...);
};
template <size_t N, typename R, typename First, typename... A>
requires(N > 0) struct DropParameters<N, R(First, A...)> {
  using Type = typename DropParameters<N - 1, R(A...)>::Type;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// Calls the functor; callbacks are run with their own Run.
template <typename R, typename F, typename... A>
R CallFunctor(F&& functor, A&&... args) {
  using Plain = std::decay_t<F>;
  if constexpr (std::is_same_v<
                    Plain,
                    OnceCallback<typename FunctorTraits<Plain>::RunType>>) {
    return std::move(functor).Run(std::forward<A>(args)...);
  } else if constexpr (std::is_same_v<Plain,
                                      RepeatingCallback<typename FunctorTraits<
                                          Plain>::RunType>>) {
    return functor.Run(std::forward<A>(args)...);
  } else {
    return std::invoke(std::forward<F>(functor), std::forward<A>(args)...);
  }
}

template <typename Functor, typename... Bound>
struct BoundState final : BindState {
  template <typename F, typename... B>
  BoundState(InvokeFunction invoke, QueryCancellationFunction query, F&& f,
             B&&... bound)
      : BindState(invoke, &DestroyState, query),
        functor(std::forward<F>(f)),
        bound_args(std::forward<B>(bound)...) {}

  static void DestroyState(BindState* state) {
    delete static_cast<BoundState*>(state);
  }

  // States are built per post and often freed on another thread: small
  // ones come from the recycled storage.
  static constexpr bool kRecycled =
      alignof(Functor) <= 16 && ((alignof(Bound) <= 16) && ...);
  static void* operator new(size_t size) {
    if constexpr (kRecycled) {
      return AllocateBindState(size);
    } else {
      return ::operator new(size);
    }
  }
  static void operator delete(void* block, size_t size) {
    if constexpr (kRecycled) {
      FreeBindState(block, size);
    } else {
      ::operator delete(block, size);
    }
  }
  // Over-aligned states bypass the recycled storage.
  static void* operator new(size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
  }
  static void operator delete(void* block, size_t size,
                              std::align_val_t alignment) {
    ::operator delete(block, size, alignment);
  }

  Functor functor;
  std::tuple<Bound...> bound_args;
};

// Method bound to a weak pointer: kIsCancelled is true unless the weak
// reference is valid and its target set; kMaybeValid is the reference's
// validity.
template <typename State>
bool QueryWeakCancellation(const BindState* state, CancellationQueryMode mode) {
  const auto& weak = std::get<0>(static_cast<const State*>(state)->bound_args);
  if (mode == CancellationQueryMode::kMaybeValid) return weak.MaybeValid();
  return !(weak.MaybeValid() && weak.raw() != nullptr);
}

template <bool kOnce, bool kWeak, typename State, typename RunType>
struct Invoker;

template <bool kOnce, bool kWeak, typename State, typename R, typename... A>
struct Invoker<kOnce, kWeak, State, R(A...)> {
  static constexpr size_t kBoundCount =
      std::tuple_size_v<decltype(State::bound_args)>;

  static R Invoke(BindState* base, A&&... args) {
    State* state = static_cast<State*>(base);
    if constexpr (kWeak) {
      return InvokeWeak(state, std::make_index_sequence<kBoundCount - 1>(),
                        std::forward<A>(args)...);
    } else {
      return InvokePlain(state, std::make_index_sequence<kBoundCount>(),
                         std::forward<A>(args)...);
    }
  }

 private:
  // A once callback's bound arguments go to the functor as rvalues: the
  // state is destroyed right after the run.
  template <size_t I>
  static decltype(auto) Get(State* state) {
    using T = std::tuple_element_t<I, decltype(State::bound_args)>;
    if constexpr (kOnce) {
      return Unwrapper<T>::Unwrap(std::move(std::get<I>(state->bound_args)));
    } else {
      return Unwrapper<T>::Unwrap(std::get<I>(state->bound_args));
    }
  }

  template <size_t... I>
  static R InvokePlain(State* state, std::index_sequence<I...>, A&&... args) {
    if constexpr (kOnce) {
      return CallFunctor<R>(std::move(state->functor), Get<I>(state)...,
                            std::forward<A>(args)...);
    } else {
      return CallFunctor<R>(state->functor, Get<I>(state)...,
                            std::forward<A>(args)...);
    }
  }

  template <size_t... I>
  static R InvokeWeak(State* state, std::index_sequence<I...>, A&&... args) {
    static_assert(std::is_void_v<R>,
                  "a method bound to a weak pointer must return void");
    auto* target = std::get<0>(state->bound_args).get();
    if (target == nullptr) return;
    std::invoke(state->functor, target, Get<I + 1>(state)...,
                std::forward<A>(args)...);
  }
};

template <template <typename> class CallbackType, bool kOnce, typename Functor,
          typename... Args>
auto BindImpl(Functor&& functor, Args&&... args) {
  using F = std::decay_t<Functor>;
  using Traits = FunctorTraits<F>;
  using FullRunType = typename Traits::RunType;
  using UnboundRunType =
      typename DropParameters<sizeof...(Args), FullRunType>::Type;
  using State = BoundState<F, std::decay_t<Args>...>;

  constexpr bool kWeak = [] {
    if constexpr (Traits::kIsMethod && sizeof...(Args) > 0) {
      return IsWeakPtr<
          std::decay_t<std::tuple_element_t<0, std::tuple<Args...>>>>::value;
    } else {
      return false;
    }
  }();
  using Invoke = Invoker<kOnce, kWeak, State, UnboundRunType>;

  BindState::QueryCancellationFunction query =
      &BindState::DefaultQueryCancellation;
  if constexpr (kWeak) query = &QueryWeakCancellation<State>;
  auto* state = new State(
      reinterpret_cast<BindState::InvokeFunction>(&Invoke::Invoke), query,
      std::forward<Functor>(functor), std::forward<Args>(args)...);
  return CallbackType<UnboundRunType>(state);
}

}  // namespace internal

template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::BindImpl<OnceCallback, true>(std::forward<Functor>(functor),
                                                std::forward<Args>(args)...);
}

template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  static_assert(!std::is_same_v<std::decay_t<Functor>,
                                OnceCallback<typename internal::FunctorTraits<
                                    std::decay_t<Functor>>::RunType>>,
                "a once callback cannot be bound into a repeating one");
  return internal::BindImpl<RepeatingCallback, false>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

// The callback does not own the receiver; the caller keeps it alive.
template <typename T>
internal::UnretainedWrapper<T> Unretained(T* ptr) {
  return {ptr};
}

// The callback owns |ptr| and deletes it with its bound state.
template <typename T>
internal::OwnedWrapper<T> Owned(T* ptr) {
  return {std::unique_ptr<T>(ptr)};
}
template <typename T>
internal::OwnedWrapper<T> Owned(std::unique_ptr<T> ptr) {
  return {std::move(ptr)};
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
