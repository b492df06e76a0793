// platform::rt: the async toolkit on Boost.Asio coroutines (see the part headers).
#pragma once

#include "platform/rt_channel.hpp"
#include "platform/rt_core.hpp"
#include "platform/rt_exit.hpp"
#include "platform/rt_select.hpp"
#include "platform/rt_sync.hpp"
#include "platform/rt_task.hpp"
