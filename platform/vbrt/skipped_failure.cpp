/*
 * Keeps the process's one passed-over hook in an atomic pointer, so it may be swapped while other
 * threads pass failures over, and judges or describes a captured exception by rethrowing it and
 * catching by type.
 */
#include "vbrt/skipped_failure.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vb {

namespace {

std::atomic<SkippedFailureHook> g_hook{nullptr};

std::string Demangled(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, freed here with std::free; on failure the mangled
    // name is used as it is.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

SkippedFailureHook SetSkippedFailureHook(SkippedFailureHook hook) noexcept { return g_hook.exchange(hook); }

void PassOverFailure() noexcept {
    if (const SkippedFailureHook hook = g_hook.load()) hook(std::current_exception());
}

bool IsProgrammingError(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error&) {
        return false;
    } catch (const std::bad_array_new_length&) {
        return true;  // a size computed wrong, not memory that ran out
    } catch (const std::bad_alloc&) {
        return false;
    } catch (...) {
        return true;
    }
}

std::string DescribeFailure(const std::exception_ptr& failure) {
    if (!failure) return "no exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return Demangled(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? Demangled(type->name()) + " (not a std::exception)" : std::string("an unknown exception");
    }
}

}  // namespace vb
