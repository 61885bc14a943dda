// An exception thrown inside an OpenMP region must not escape it (that terminates the process):
// capture the first one inside the region and rethrow it after the region ends.
#pragma once

#include <exception>
#include <mutex>

namespace ostrel_common {

class OmpExceptionCapture {
  public:
    template <typename F>
    void run(F&& body) noexcept {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace ostrel_common
