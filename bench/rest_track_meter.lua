-- wrk: ask /trackMeter for one track's meter on every request (a GET with a JSON body).
wrk.method = "GET"
wrk.body = '{"trackName":"' .. (os.getenv("SORVANE_BENCH_TRACK") or "bench.wav") .. '"}'
wrk.headers["Content-Type"] = "application/json"
