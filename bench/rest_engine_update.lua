-- wrk: POST a velocity reading to /engineUpdate on every request.
wrk.method = "POST"
wrk.body = '{"update":"Vel","value":0.5}'
wrk.headers["Content-Type"] = "application/json"
