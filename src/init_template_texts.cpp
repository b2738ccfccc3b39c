// The texts of the files that `init` writes. They are kept here with LF
// line ends; the writer turns them into CR LF (except .dockerignore).
#include "init_templates.hpp"

namespace tarvik::templates {

// Dockerfile
const std::string_view kDockerfile = R"TPL(# Build from the repository root: docker build -f templates/docker/Dockerfile .
FROM debian:bookworm-slim AS builder
WORKDIR /build
COPY . .
RUN rm -rf build && ./scripts/install-deps.sh && ./scripts/build.sh --target tarvik

FROM debian:bookworm-slim
RUN apt-get update && apt-get install -y --no-install-recommends ca-certificates curl libvulkan1 mesa-vulkan-drivers libicu72 libfmt9 \
    && rm -rf /var/lib/apt/lists/* \
    && groupadd -g 1001 tarvik && useradd -m -u 1001 -g tarvik tarvik \
    && mkdir -p /app/models /app/cache && chown -R tarvik:tarvik /app
COPY --from=builder /build/build/src/tarvik /usr/local/bin/tarvik
USER tarvik
WORKDIR /app
EXPOSE 11435
HEALTHCHECK --interval=30s --timeout=10s --start-period=30s --retries=3 \
    CMD curl -fsS http://localhost:11435/health || exit 1
ENV TARVIK_MODEL_PATHS=/app/models
ENV TARVIK_LOG=info
# A non-loopback bind refuses startup without TARVIK_API_KEY.
CMD ["tarvik", "serve", "--bind", "0.0.0.0:11435"]
)TPL";

// docker-compose.yml
const std::string_view kDockerCompose = R"TPL(version: '3.8'

services:
  tarvik:
    build:
      context: ../..
      dockerfile: templates/docker/Dockerfile
    image: tarvik:latest
    container_name: tarvik-ai
    restart: unless-stopped

    ports:
      - "127.0.0.1:11435:11435"

    volumes:
      # Mount models directory
      - ./models:/app/models:ro
      # Cache directory for better performance
      - tarvik_cache:/app/cache
      # Optional: HuggingFace cache
      - huggingface_cache:/home/tarvik/.cache/huggingface

    environment:
      - TARVIK_API_KEY=${TARVIK_API_KEY:?Set TARVIK_API_KEY to a random API credential first}
      - TARVIK_HOST=0.0.0.0
      - TARVIK_PORT=11435
      - TARVIK_LOG=info
      - TARVIK_MODEL_PATHS=/app/models

    healthcheck:
      test: ["CMD", "curl", "-fsS", "http://localhost:11435/health"]
      interval: 30s
      timeout: 10s
      retries: 3
      start_period: 30s

    # Resource limits
    deploy:
      resources:
        limits:
          memory: 8G
          cpus: '4'
        reservations:
          memory: 2G
          cpus: '1'

  # Optional: nginx reverse proxy for production
  nginx:
    image: nginx:alpine
    container_name: tarvik-proxy
    restart: unless-stopped
    ports:
      - "80:80"
      - "443:443"
    volumes:
      - ./nginx.conf:/etc/nginx/nginx.conf:ro
      - ./ssl:/etc/nginx/ssl:ro
    depends_on:
      - tarvik
    profiles:
      - production

volumes:
  tarvik_cache:
    driver: local
  huggingface_cache:
    driver: local

networks:
  default:
    name: tarvik-network
)TPL";

// nginx.conf
const std::string_view kNginxConf = R"TPL(events {
    worker_connections 1024;
}

http {
    upstream tarvik_backend {
        server tarvik:11435;
    }

    # Rate limiting
    limit_req_zone $binary_remote_addr zone=api:10m rate=10r/s;

    server {
        listen 80;
        server_name localhost;

        # Redirect HTTP to HTTPS in production
        # return 301 https://$server_name$request_uri;

        # For development, serve directly
        location / {
            limit_req zone=api burst=20 nodelay;
            proxy_pass http://tarvik_backend;
            proxy_set_header Host $host;
            proxy_set_header X-Real-IP $remote_addr;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto $scheme;

            # Timeouts
            proxy_connect_timeout 60s;
            proxy_send_timeout 60s;
            proxy_read_timeout 300s; # Allow long AI responses

            # Streaming support
            proxy_buffering off;
            proxy_cache off;
        }

        # Health check endpoint
        location /health {
            access_log off;
            proxy_pass http://tarvik_backend/health;
        }
    }

    # HTTPS server (uncomment for production)
    # server {
    #     listen 443 ssl http2;
    #     server_name your-domain.example;
    #
    #     ssl_certificate /etc/nginx/ssl/cert.pem;
    #     ssl_certificate_key /etc/nginx/ssl/key.pem;
    #
    #     location / {
    #         limit_req zone=api burst=20 nodelay;
    #         proxy_pass http://tarvik_backend;
    #         proxy_set_header Host $host;
    #         proxy_set_header X-Real-IP $remote_addr;
    #         proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    #         proxy_set_header X-Forwarded-Proto $scheme;
    #     }
    #
    # }
}
)TPL";

// .dockerignore
const std::string_view kDockerignore = R"TPL(build/
CMakeCache.txt
*.md
docs/
tests/
.git/
.gitignore
README.md
)TPL";

// deployment.yaml
const std::string_view kDeployment = R"TPL(apiVersion: apps/v1
kind: Deployment
metadata:
  name: tarvik-deployment
  labels:
    app: tarvik
    version: v1.4.1
spec:
  replicas: 3
  selector:
    matchLabels:
      app: tarvik
  template:
    metadata:
      labels:
        app: tarvik
        version: v1.4.1
    spec:
      containers:
      - name: tarvik
        image: ghcr.io/tarvik-ai/tarvik:v2.6.6
        ports:
        - containerPort: 11435
          name: http
          protocol: TCP

        env:
        - name: TARVIK_API_KEY
          valueFrom:
            secretKeyRef:
              name: tarvik-api
              key: api-key
        - name: TARVIK_HOST
          value: "0.0.0.0"
        - name: TARVIK_PORT
          value: "11435"
        - name: TARVIK_LOG
          value: "info"
        - name: TARVIK_MODEL_PATHS
          value: "/app/models"

        resources:
          requests:
            memory: "2Gi"
            cpu: "1000m"
          limits:
            memory: "8Gi"
            cpu: "4000m"

        volumeMounts:
        - name: models-volume
          mountPath: /app/models
          readOnly: true
        - name: cache-volume
          mountPath: /app/cache

        livenessProbe:
          httpGet:
            path: /health
            port: 11435
          initialDelaySeconds: 30
          periodSeconds: 10
          timeoutSeconds: 5
          failureThreshold: 3

        readinessProbe:
          httpGet:
            path: /health
            port: 11435
          initialDelaySeconds: 15
          periodSeconds: 5
          timeoutSeconds: 3
          failureThreshold: 3

        startupProbe:
          httpGet:
            path: /health
            port: 11435
          initialDelaySeconds: 10
          periodSeconds: 10
          timeoutSeconds: 5
          failureThreshold: 30

      volumes:
      - name: models-volume
        persistentVolumeClaim:
          claimName: tarvik-models-pvc
      - name: cache-volume
        emptyDir:
          sizeLimit: 5Gi

      securityContext:
        runAsUser: 1001
        runAsGroup: 1001
        fsGroup: 1001

      restartPolicy: Always
)TPL";

// service.yaml
const std::string_view kService = R"TPL(apiVersion: v1
kind: Service
metadata:
  name: tarvik-service
  labels:
    app: tarvik
spec:
  selector:
    app: tarvik
  ports:
  - name: http
    port: 80
    targetPort: 11435
    protocol: TCP
  type: ClusterIP
)TPL";

// configmap.yaml
const std::string_view kConfigmap = R"TPL(apiVersion: v1
kind: ConfigMap
metadata:
  name: tarvik-config
  labels:
    app: tarvik
data:
  TARVIK_HOST: "0.0.0.0"
  TARVIK_PORT: "11435"
  TARVIK_LOG: "info"
  TARVIK_MODEL_PATHS: "/app/models"

---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: tarvik-models-pvc
  labels:
    app: tarvik
spec:
  accessModes:
    - ReadWriteMany
  resources:
    requests:
      storage: 50Gi
  storageClassName: fast-ssd
)TPL";

// railway.toml
const std::string_view kRailway = R"TPL([build]
builder = "DOCKERFILE"
dockerfilePath = "Dockerfile"

[deploy]
healthcheckPath = "/health"
healthcheckTimeout = 300
restartPolicyType = "ON_FAILURE"
restartPolicyMaxRetries = 3

# Environment variables
[[deploy.environmentVariables]]
name = "TARVIK_HOST"
value = "0.0.0.0"

[[deploy.environmentVariables]]
name = "TARVIK_PORT"
value = "11435"

[[deploy.environmentVariables]]
name = "TARVIK_LOG"
value = "info"

[[deploy.environmentVariables]]
name = "TARVIK_MODEL"
value = "phi3-mini"

# Resource configuration
[deploy.resources]
memory = "8Gi"
cpu = "4"

# Networking
[deploy.networking]
port = 11435
protocol = "http"

# Volume mounts for models
[[deploy.volumes]]
name = "models"
mountPath = "/app/models"
size = "10Gi"

[[deploy.volumes]]
name = "cache"
mountPath = "/app/cache"
size = "5Gi"
)TPL";

// fly.toml
const std::string_view kFly = R"TPL(app = "tarvik-ai"
primary_region = "sea"

[build]
  dockerfile = "Dockerfile"

[env]
  TARVIK_HOST = "0.0.0.0"
  TARVIK_PORT = "11435"
  TARVIK_LOG = "info"

[http_service]
  internal_port = 11435
  force_https = true
  auto_stop_machines = true
  auto_start_machines = true
  min_machines_running = 0
  processes = ["app"]

  [[http_service.checks]]
    grace_period = "30s"
    interval = "15s"
    method = "GET"
    path = "/health"
    protocol = "http"
    timeout = "10s"

[[mounts]]
  source = "tarvik_models"
  destination = "/app/models"
  initial_size = "10gb"

[[mounts]]
  source = "tarvik_cache"
  destination = "/app/cache"
  initial_size = "5gb"

[[vm]]
  memory = "8gb"
  cpu_kind = "performance"
  cpus = 4

[metrics]
  port = 9091
  path = "/metrics"
)TPL";

// main.py
const std::string_view kMainPy = R"TPL("""
FastAPI integration example for Tarvik AI inference
"""

import asyncio
import httpx
import os
from fastapi import FastAPI, HTTPException
from fastapi.middleware.cors import CORSMiddleware
from pydantic import BaseModel
from typing import List, Optional

app = FastAPI(
    title="Tarvik AI API",
    description="FastAPI wrapper for Tarvik AI inference engine",
    version="1.0.0"
)

# Configuration
TARVIK_BASE_URL = os.getenv("TARVIK_URL", "http://localhost:11435")
TARVIK_API_KEY = os.getenv("TARVIK_API_KEY", "")
# Listen on the loopback interface unless HOST says otherwise
HOST = os.getenv("HOST", "127.0.0.1")
# Browser origins allowed to call this API (comma-separated); none by default
ALLOWED_ORIGINS = [o.strip() for o in os.getenv("ALLOWED_ORIGINS", "").split(",") if o.strip()]

app.add_middleware(CORSMiddleware, allow_origins=ALLOWED_ORIGINS, allow_methods=["GET", "POST"], allow_headers=["*"])


class ChatMessage(BaseModel):
    role: str
    content: str


class ChatRequest(BaseModel):
    model: str
    messages: List[ChatMessage]
    max_tokens: Optional[int] = 100
    temperature: Optional[float] = 0.7
    stream: Optional[bool] = False


class ChatResponse(BaseModel):
    id: str
    object: str
    model: str
    choices: List[dict]
    usage: dict


@app.get("/")
async def root():
    """Health check endpoint"""
    return {"status": "healthy", "service": "tarvik-fastapi"}


@app.get("/models")
async def list_models():
    """List available models from Tarvik"""
    async with httpx.AsyncClient() as client:
        try:
            response = await client.get(f"{TARVIK_BASE_URL}/v1/models", headers={"Authorization": f"Bearer {TARVIK_API_KEY}".rstrip()})
            response.raise_for_status()
            return response.json()
        except httpx.RequestError:
            raise HTTPException(status_code=503, detail="Tarvik service unavailable")
        except httpx.HTTPStatusError as e:
            raise HTTPException(status_code=e.response.status_code, detail="Tarvik API error")


@app.post("/chat/completions", response_model=ChatResponse)
async def chat_completions(request: ChatRequest):
    """Chat completions endpoint - OpenAI compatible"""
    async with httpx.AsyncClient() as client:
        try:
            response = await client.post(
                f"{TARVIK_BASE_URL}/v1/chat/completions",
                json={
                    "model": request.model,
                    "messages": [msg.dict() for msg in request.messages],
                    "max_tokens": request.max_tokens,
                    "temperature": request.temperature,
                    "stream": request.stream
                },
                headers={"Authorization": f"Bearer {TARVIK_API_KEY}".rstrip(), "Content-Type": "application/json"},
                timeout=300.0  # 5 minutes for long responses
            )
            response.raise_for_status()
            return response.json()
        except httpx.RequestError:
            raise HTTPException(status_code=503, detail="Tarvik service unavailable")
        except httpx.HTTPStatusError as e:
            raise HTTPException(status_code=e.response.status_code, detail="Tarvik API error")


@app.post("/simple-chat")
async def simple_chat(prompt: str, model: str = "phi3-mini"):
    """Simplified chat endpoint for quick testing"""
    request = ChatRequest(model=model, messages=[ChatMessage(role="user", content=prompt)], max_tokens=150)
    return await chat_completions(request)


@app.on_event("startup")
async def startup_event():
    """Verify Tarvik connection on startup"""
    try:
        async with httpx.AsyncClient() as client:
            response = await client.get(f"{TARVIK_BASE_URL}/v1/models",
                                        headers={"Authorization": f"Bearer {TARVIK_API_KEY}".rstrip()}, timeout=10.0)
            response.raise_for_status()
            print(f"✅ Connected to Tarvik at {TARVIK_BASE_URL}")
    except Exception as e:
        print(f"⚠️  Could not connect to Tarvik: {e}")


if __name__ == "__main__":
    import uvicorn
    uvicorn.run(app, host=HOST, port=8000)
)TPL";

// requirements.txt
const std::string_view kRequirements = R"TPL(fastapi==0.104.1
uvicorn[standard]==0.24.0
httpx==0.25.2
pydantic==2.5.0
)TPL";

// app.js
const std::string_view kAppJs = R"TPL(/**
 * Express.js integration example for Tarvik AI inference
 */

const express = require('express');
const axios = require('axios');
const cors = require('cors');

const app = express();
const PORT = process.env.PORT || 3000;
// Listen on the loopback interface unless HOST says otherwise
const HOST = process.env.HOST || '127.0.0.1';

// Configuration
const TARVIK_BASE_URL = process.env.TARVIK_URL || 'http://localhost:11435';
const TARVIK_API_KEY = process.env.TARVIK_API_KEY || '';
// Browser origins allowed to call this API (comma-separated); none by default
const ALLOWED_ORIGINS = (process.env.ALLOWED_ORIGINS || '')
  .split(',')
  .map((origin) => origin.trim())
  .filter((origin) => origin.length > 0);

// Middleware
app.use(cors({ origin: ALLOWED_ORIGINS }));
app.use(express.json({ limit: '10mb' }));

// Tarvik API client
const tarvikClient = axios.create({
  baseURL: TARVIK_BASE_URL,
  headers: {
    'Authorization': `Bearer ${TARVIK_API_KEY}`,
    'Content-Type': 'application/json'
  },
  timeout: 300000 // 5 minutes
});

// Health check
app.get('/', (req, res) => {
  res.json({ status: 'healthy', service: 'tarvik-express', version: '1.0.0' });
});

// List available models
app.get('/models', async (req, res) => {
  try {
    const response = await tarvikClient.get('/v1/models');
    res.json(response.data);
  } catch (error) {
    console.error('Error fetching models:', error.message);
    res.status(503).json({ error: 'Tarvik service unavailable' });
  }
});

// Chat completions (OpenAI compatible)
app.post('/chat/completions', async (req, res) => {
  try {
    const {
      model,
      messages,
      max_tokens = 100,
      temperature = 0.7,
      stream = false
    } = req.body;

    if (!model || !messages) {
      return res.status(400).json({
        error: 'Missing required fields: model and messages'
      });
    }

    const response = await tarvikClient.post('/v1/chat/completions', {
      model,
      messages,
      max_tokens,
      temperature,
      stream
    });

    res.json(response.data);
  } catch (error) {
    // Upstream details stay in this log, not in the answer
    console.error('Error in chat completion:', error.message);
    if (error.response) {
      res.status(error.response.status).json({ error: 'Tarvik API error' });
    } else {
      res.status(503).json({ error: 'Tarvik service unavailable' });
    }
  }
});

// Simple chat for quick testing
app.post('/simple-chat', async (req, res) => {
  try {
    const { prompt, model = 'phi3-mini', max_tokens = 150 } = req.body;

    if (!prompt) {
      return res.status(400).json({ error: 'Missing prompt' });
    }

    const response = await tarvikClient.post('/v1/chat/completions', {
      model,
      messages: [{ role: 'user', content: prompt }],
      max_tokens
    });

    res.json(response.data);
  } catch (error) {
    console.error('Error in simple chat:', error.message);
    res.status(503).json({ error: 'Chat failed' });
  }
});

// Streaming chat (server-sent events)
app.post('/chat/stream', async (req, res) => {
  const {
    model,
    messages,
    max_tokens = 100,
    temperature = 0.7
  } = req.body;

  res.writeHead(200, {
    'Content-Type': 'text/event-stream',
    'Cache-Control': 'no-cache',
    'Connection': 'keep-alive'
  });

  try {
    const response = await tarvikClient.post('/v1/chat/completions', {
      model,
      messages,
      max_tokens,
      temperature,
      stream: true
    }, {
      responseType: 'stream'
    });

    // The server sends complete events (ending with "data: [DONE]"): pass them on unchanged
    response.data.on('data', (chunk) => {
      res.write(chunk);
    });

    response.data.on('end', () => {
      res.end();
    });

    response.data.on('error', (error) => {
      console.error('Error in streaming chat:', error.message);
      res.end();
    });
  } catch (error) {
    console.error('Error in streaming chat:', error.message);
    res.write(`data: ${JSON.stringify({ error: 'Streaming failed' })}\n\n`);
    res.end();
  }
});

// Error handler
app.use((error, req, res, next) => {
  console.error('Unhandled error:', error);
  res.status(500).json({ error: 'Internal server error' });
});

// Start server
app.listen(PORT, HOST, async () => {
  console.log(`🚀 Tarvik Express server running on port ${PORT}`);
  try {
    await tarvikClient.get('/v1/models');
    console.log(`✅ Connected to Tarvik at ${TARVIK_BASE_URL}`);
  } catch (error) {
    console.log(`⚠️  Could not connect to Tarvik: ${error.message}`);
  }
});

module.exports = app;
)TPL";

// package.json
const std::string_view kPackageJson = R"TPL({
  "name": "tarvik-express-integration",
  "version": "1.0.0",
  "description": "Express.js integration for Tarvik AI inference engine",
  "main": "app.js",
  "scripts": {
    "start": "node app.js",
    "dev": "nodemon app.js",
    "test": "jest"
  },
  "dependencies": {
    "express": "^4.18.2",
    "axios": "^1.6.0",
    "cors": "^2.8.5"
  },
  "devDependencies": {
    "nodemon": "^3.0.1",
    "jest": "^29.7.0",
    "supertest": "^6.3.3"
  },
  "keywords": ["tarvik", "ai", "inference", "express", "openai"],
  "author": "Tarvik contributors",
  "license": "MIT"
}
)TPL";

}  // namespace tarvik::templates
