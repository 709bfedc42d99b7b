// A stand-in for the metrics agent in the link tests: listens on the Unix
// socket given as its argument, sends two server-variable records on every
// connection, and prints every query sample it decodes as one JSON line.
package main

import (
	"encoding/gob"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"sync"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            *string
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

var mu sync.Mutex

func emit(v interface{}) {
	mu.Lock()
	defer mu.Unlock()
	b, _ := json.Marshal(v)
	os.Stdout.Write(append(b, '\n'))
}

func serve(c net.Conn) {
	defer c.Close()
	enc := gob.NewEncoder(c)
	enc.Encode(MetricAgentData{Type: 0, Name: "ignored", Value: "x"})
	enc.Encode(MetricAgentData{Type: 1, Name: "slowOpThresholdMs", Value: "250"})
	dec := gob.NewDecoder(c)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			emit(map[string]string{"error": err.Error()})
			return
		}
		emit(s)
	}
}

func main() {
	path := os.Args[1]
	os.Remove(path)
	l, err := net.Listen("unix", path)
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	emit(map[string]string{"ready": path})
	for {
		c, err := l.Accept()
		if err != nil {
			os.Exit(1)
		}
		go serve(c)
	}
}
