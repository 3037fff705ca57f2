-- wrk script for the soak's steady load: bench/wrk_report.lua's checks and
-- result line, with each connection waiting SOAK_PACE_MS between requests,
-- so the load stays steady and leaves the machine room for the hostile peers.
dofile(os.getenv("BENCH_DIR") .. "/wrk_report.lua")

local pace = tonumber(os.getenv("SOAK_PACE_MS") or "10")

function delay()
	return pace
end
