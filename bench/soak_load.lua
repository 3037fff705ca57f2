-- wrk script for the soak's steady load: tests/lib/check_response.lua's
-- checks and report, with each connection waiting SOAK_PACE_MS between
-- requests, so the load stays steady and leaves the machine room for the
-- hostile peers.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../tests/lib/check_response.lua")

local pace = tonumber(os.getenv("SOAK_PACE_MS") or "10")

function delay()
	return pace
end
