-- Ordinary SQL, accelerated: .accelerate uploads a table's columns once, and
-- from then on tavix-shell sends every statement through the client library,
-- which serves it from the resident columns where the rewrite can and lets
-- DuckDB answer it everywhere else. .explain on says which, and why.

CREATE TABLE trips AS
SELECT ['Oslo', 'Bergen', 'Tromsø', 'Bodø'][i % 4 + 1] AS city,
       DATE '2024-06-01' + (i % 30)::INTEGER AS day,
       (i * 37) % 500 + i % 7 AS fare,
       ['card', 'cash', 'app'][i % 3 + 1] AS payment
FROM range(100000) t(i);

.accelerate trips
.explain on

-- Served from the resident columns: keys of any kind, WHERE, HAVING, top-k.
SELECT city, sum(fare) AS revenue, count(*) AS trips FROM trips GROUP BY city ORDER BY city;
SELECT day, avg(fare) AS average FROM trips WHERE payment = 'app' GROUP BY day ORDER BY day LIMIT 3;
SELECT city, payment, max(fare) AS top FROM trips GROUP BY city, payment HAVING max(fare) > 502 ORDER BY city, payment;
SELECT city, sum(fare) AS revenue FROM trips GROUP BY city ORDER BY revenue DESC LIMIT 2;

-- Answered by DuckDB: the rewrite does not serve median.
SELECT city, median(fare) AS middle FROM trips GROUP BY city ORDER BY city;

-- A write: the next statement over the table runs natively (stale), the one
-- after that uploads the table again and is served from it.
INSERT INTO trips VALUES ('Oslo', DATE '2024-06-01', 999, 'card');
SELECT city, sum(fare) AS revenue, count(*) AS trips FROM trips GROUP BY city ORDER BY city;
SELECT city, sum(fare) AS revenue, count(*) AS trips FROM trips GROUP BY city ORDER BY city;

.explain off
.accelerate
.stats
