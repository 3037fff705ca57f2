-- wrk script: counts every answer that is not status 200 with exactly the
-- expected body, and fails the run on any such answer or socket error.
-- Arguments after --: the file holding the expected body, and optionally a
-- file whose bytes are sent as the body of a POST.

local function read_file(path)
	local file = assert(io.open(path, "rb"))
	local content = file:read("*a")
	file:close()
	return content
end

local threads = {}

function setup(thread)
	table.insert(threads, thread)
end

function init(args)
	expected = read_file(args[1])
	wrong = 0
	if args[2] then
		wrk.method = "POST"
		wrk.body = read_file(args[2])
		wrk.headers["Content-Type"] = "text/plain"
	end
end

function response(status, headers, body)
	if status ~= 200 or body ~= expected then
		wrong = wrong + 1
	end
end

function done(summary, latency, requests)
	local wrong_total = 0
	for _, thread in ipairs(threads) do
		wrong_total = wrong_total + thread:get("wrong")
	end
	local errors = summary.errors
	local socket_errors = errors.connect + errors.read + errors.write + errors.timeout
	io.write(string.format("requests: %d, wrong answers: %d, non-2xx: %d, socket errors: %d\n",
		summary.requests, wrong_total, errors.status, socket_errors))
	if summary.requests == 0 or wrong_total > 0 or errors.status > 0 or socket_errors > 0 then
		os.exit(1)
	end
end
