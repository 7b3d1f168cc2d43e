// kcppeer: a test-only KCP peer built on the packaged Go KCP library, with
// the tunnel's settings (FEC 10+3, no encryption, stream mode, windows
// 1024/1024, nodelay 1, interval 10 ms, fast resend 2, no congestion
// window, MTU 1350).
//
//	kcppeer -mode server -addr 127.0.0.1:0     echoes every conversation
//	kcppeer -mode client -addr HOST:PORT -bytes N -seed S
//	                                           sends N pseudo-random bytes,
//	                                           reads the echo, compares
//
// The server prints "listening IP:PORT" once ready; the client prints
// "ok N" and exits 0 when the echo matched.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"os"
	"time"

	kcp "github.com/xtaci/kcp-go/v5"
)

func configure(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWindowSize(1024, 1024)
	s.SetNoDelay(1, 10, 2, 1)
	s.SetMtu(1350)
}

func serve(addr string) error {
	l, err := kcp.ListenWithOptions(addr, nil, 10, 3)
	if err != nil {
		return err
	}
	fmt.Printf("listening %s\n", l.Addr().String())
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			return err
		}
		configure(s)
		go func() {
			defer s.Close()
			io.Copy(s, s)
		}()
	}
}

func client(addr string, n int, seed int64, timeout time.Duration) error {
	s, err := kcp.DialWithOptions(addr, nil, 10, 3)
	if err != nil {
		return err
	}
	defer s.Close()
	configure(s)
	data := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(data)
	s.SetDeadline(time.Now().Add(timeout))
	errc := make(chan error, 1)
	go func() {
		for off := 0; off < n; off += 32768 {
			end := off + 32768
			if end > n {
				end = n
			}
			if _, err := s.Write(data[off:end]); err != nil {
				errc <- err
				return
			}
		}
		errc <- nil
	}()
	got := make([]byte, n)
	if _, err := io.ReadFull(s, got); err != nil {
		return fmt.Errorf("read echo: %v", err)
	}
	if err := <-errc; err != nil {
		return fmt.Errorf("write: %v", err)
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("echo differs")
	}
	fmt.Printf("ok %d\n", n)
	return nil
}

func main() {
	mode := flag.String("mode", "server", "server or client")
	addr := flag.String("addr", "127.0.0.1:0", "listen or dial address")
	n := flag.Int("bytes", 1<<20, "bytes to send (client)")
	seed := flag.Int64("seed", 1, "data seed (client)")
	timeout := flag.Duration("timeout", 30*time.Second, "overall limit (client)")
	flag.Parse()
	var err error
	if *mode == "server" {
		err = serve(*addr)
	} else {
		err = client(*addr, *n, *seed, *timeout)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "kcppeer:", err)
		os.Exit(1)
	}
}
