// platform::rt: the async toolkit on Boost.Asio coroutines (see the part headers).
#pragma once

#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_exit.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/rt/rt_task.hpp"
