-- wrk script: tests/lib/check_response.lua, which fails the run on any
-- answer that is not status 200 with exactly the expected body, and besides
-- the wall-clock start and the latency of every answered request, written
-- when wrk ends to the file named by a log=FILE argument, one
-- "<start µs> <latency µs> <1 if right, else 0>" line each. Run it with one
-- connection per thread: a thread then has one request out at a time, so the
-- time from request() to response() is that request's latency. Arguments
-- after --: log=FILE, then those of check_response.lua.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../lib/check_response.lua")
local check_setup, check_init, check_response, check_done = setup, init, response, done

local ffi = require("ffi")
ffi.cdef([[
typedef struct { long seconds; long nanoseconds; } wall_clock_time;
int clock_gettime(int clock, wall_clock_time *now);
]])
local clock_realtime = 0
local clock = ffi.new("wall_clock_time")
local function now_us()
	ffi.C.clock_gettime(clock_realtime, clock)
	return tonumber(clock.seconds) * 1000000 + math.floor(tonumber(clock.nanoseconds) / 1000)
end

local threads = {}

function setup(thread)
	table.insert(threads, thread)
	check_setup(thread)
end

function init(args)
	local rest = {}
	for _, arg in ipairs(args) do
		local path = arg:match("^log=(.*)$")
		if path then
			log_path = path
		else
			table.insert(rest, arg)
		end
	end
	timings = {}
	check_init(rest)
end

function request()
	started = now_us()
	return wrk.format()
end

function response(status, headers, body)
	local finished = now_us()
	check_response(status, headers, body)
	local n = #timings
	timings[n + 1] = started
	timings[n + 2] = finished - started
	timings[n + 3] = right_answer(status, body) and 1 or 0
end

function done(summary, latency, requests)
	local path = threads[1]:get("log_path")
	local file = assert(io.open(assert(path, "no log=FILE argument"), "w"))
	for _, thread in ipairs(threads) do
		local t = thread:get("timings")
		for i = 1, #t, 3 do
			file:write(string.format("%.0f %.0f %d\n", t[i], t[i + 1], t[i + 2]))
		end
	end
	file:close()
	check_done(summary, latency, requests)
end
