#include "net/thread.h"

#include <pthread.h>

#include <system_error>

namespace net::detail {

void start_detached(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = ::pthread_create(&id, &attr, run, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
}

}  // namespace net::detail
